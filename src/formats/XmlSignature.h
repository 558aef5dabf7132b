#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "base/Owned.h"
#include "formats/XmlStack.h"
#include "formats/XmlToolkit.h"

// XML-DSig signatures made and checked with xml-security-c: enveloping
// (the signed document inside the signature's Object "Res0") and enveloped
// (the signature appended to the signed document). Every call has its own
// parser, documents, provider and keys; only the toolkit set-up is shared.
//
// Failures are thrown as a ServiceError that carries their message: "EM0022" for input that is not an
// acceptable document, "EM0015" for a failure while signing, and on verification "EM0023" (no Signature),
// "EM0079" (no signer certificate), "EM0005" (not valid).
class XmlSignature {
public:
    // Digest name to xml-security-c hashMethod number. The digest named by
    // the signer certificate's own signature algorithm is used for the
    // reference and, with RSA, for the signature.
    static const std::map<std::string, int>& hashMethods();

    // Enveloping signature of `xml` (inside Object "Res0") with the RSA key;
    // appends the document to `out`.
    static std::string& toXMLEnvelopingSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                            std::string& out);
    // Enveloped signature appended to `xml`'s document element, Id
    // `signatureId` (empty: newSignatureId()), over "#" `referenceId`
    // (empty: the whole document).
    static std::string& toXMLEnvelopedSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                           const std::string& referenceId, const std::string& signatureId,
                                           std::string& out);

    // Verifies the first Signature of the document with the public key of
    // the certificate in its KeyInfo.
    static VerifiedXml verifyFirst(const std::string& xml);

    // "SIG" and the local time to the millisecond: SIG20240131235959123.
    static std::string newSignatureId();

    // Base64 of the big-endian bytes of an unsigned number (no leading zero
    // bytes) with the toolkit's encoder, as the RSA key value carries it.
    static xml::XmlText numberBase64(const BIGNUM* number);
};
