#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>

class KXPKIFormater;

// XML-DSig signatures made and checked with xml-security-c: enveloping
// (the signed document inside the signature's Object "Res0") and enveloped
// (the signature appended to the signed document). Every call has its own
// parser, documents, provider and keys; only the toolkit set-up is shared.
//
// Failures go to the running request's error list and are thrown as a
// ServiceError: "EM0022" for input that is not an acceptable document,
// "EM0015" for a failure while signing, and on verification "EM0023" (no
// Signature), "EM0079" (no signer certificate), "EM0005" (not valid).
class XmlSignature {
public:
    // `hashMethods` maps the digest name chosen from the certificate's own
    // signature algorithm to the toolkit's hash number; that digest is used
    // for the reference and, with RSA, for the signature.
    static std::string& envelopingSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                       const std::map<std::string, int>& hashMethods, std::string& out);
    // An empty `referenceId` signs the whole document; an empty
    // `signatureId` becomes newSignatureId().
    static std::string& envelopedSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                      const std::string& referenceId, const std::string& signatureId,
                                      const std::map<std::string, int>& hashMethods, std::string& out);

    // Verifies the first Signature of the document with the public key of
    // the certificate in its KeyInfo. Returns a formatter with the data
    // "Verify Success" that owns a copy of the signer's certificate.
    static std::unique_ptr<KXPKIFormater> verify(const std::string& xml);

    // "SIG" and the local time to the millisecond: SIG20240131235959123.
    static std::string newSignatureId();
};
