/*
 * Copies out of one certificate, at construction, what the getters later return.
 */
#include "pki/PartnerEntry.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "pki/X509Parser.h"

PartnerEntry::PartnerEntry(const std::string& tpPath, X509* certificate)
    : _path(tpPath), _certificate(ossl::share(certificate)), _publicKey(X509_get_pubkey(certificate)) {
    X509Parser parser(certificate, "PKCS12");
    _subjectRevLine = parser.subjectRevLine();
    _subjectCN = parser.subjectCN();
    _serialHex = parser.serialHex();
    _notBefore = parser.notBefore();
    _notAfter = parser.notAfter();
    // OpenSSL's other nonzero answers count too, such as the one for a self-signed version 1
    // certificate.
    _isCA = X509_check_ca(certificate) != 0;
    _dataEncipherment = parser.dataEncipherment();
    _digitalSignature = parser.digitalSignature();
    // Drops errors from the extraction above, so later OpenSSL calls don't find them queued.
    ERR_clear_error();
}
