/*
 * Keeps the certificate pair of a signing or reading operation, builds the length prefix of text
 * segments and passes XML signature work on to XmlSignature. The public certificate pointers are
 * plain views: adopting points them at certificates held in the private owners, while borrowing
 * empties those owners and points at the caller's. Both signing calls lend the object's digest
 * table to XmlSignature, whereas verification is static and returns a new object.
 */
#include "formats/KXPKIFormater.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "formats/XmlSignature.h"

KXPKIFormater::KXPKIFormater()
    : hashMethods{{"SHA1", 1}, {"MD5", 2}, {"SHA256", 4}, {"SHA384", 5}, {"SHA512", 6}} {}

KXPKIFormater::~KXPKIFormater() {
    // Signer's certificate first, then the second one.
    _ownedSignCert.reset();
    _ownedCryptCert.reset();
}

std::string KXPKIFormater::segmentLengthFormat(uint32_t len) {
    // Unsigned, so a length above 2^31 never turns into a negative number.
    char digits[16];
    // The largest length, 4294967295, has 10 digits and gives "104294967295", so both buffers have
    // room to spare.
    int count = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(len));
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%02d%s", count, digits);
    return prefix;
}

// The views are taken from the owners after the moves, since the moved-from parameters no longer
// hold the certificates.
void KXPKIFormater::adoptCertificates(ossl::X509Ptr sign, ossl::X509Ptr crypt) {
    _ownedSignCert = std::move(sign);
    _ownedCryptCert = std::move(crypt);
    signCert = _ownedSignCert.get();
    cryptCert = _ownedCryptCert.get();
    ownsCertificates = true;
}

// Certificates adopted earlier are freed first, so the arguments must not be the object's own
// adopted ones.
void KXPKIFormater::borrowCertificates(X509* sign, X509* crypt) {
    _ownedSignCert.reset();
    _ownedCryptCert.reset();
    signCert = sign;
    cryptCert = crypt;
    ownsCertificates = false;
}

std::atomic<xercesc::DOMImplementation*> KXPKIFormater::impl{nullptr};

std::string& KXPKIFormater::toXMLEnvelopingSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                                std::string& out) {
    return XmlSignature::envelopingSign(cert, privateKey, xml, hashMethods, out);
}

std::string& KXPKIFormater::toXMLEnvelopedSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                               const std::string& referenceId, const std::string& signatureId,
                                               std::string& out) {
    return XmlSignature::envelopedSign(cert, privateKey, xml, referenceId, signatureId, hashMethods, out);
}

std::unique_ptr<KXPKIFormater> KXPKIFormater::getXmlSignInstance(const std::string& xml, X509* /*cert*/) {
    return XmlSignature::verify(xml);
}

void KXPKIFormater::__outputXMLDoc(xercesc::DOMImplementation* implementation, xercesc::DOMDocument* document,
                                   std::string& out) {
    XmlToolkit::serialize(implementation, document, out);
}

// The byte count sizes the buffer exactly: 65537 becomes 01 00 01, in base64 "AQAB".
xml::XmlText KXPKIFormater::_BN2b64(const BIGNUM* number) {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    int length = BN_bn2bin(number, bytes.data());
    return XmlToolkit::base64(bytes.data(), static_cast<size_t>(length));
}
