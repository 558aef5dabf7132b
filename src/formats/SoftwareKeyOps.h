#pragma once

#include <openssl/evp.h>

#include <string>
// Before base/Owned.h brings in cms.h, which declares its PEM readers only
// when pem.h is in.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/Owned.h"
#include "pki/X509Parser.h"

// A CMS signed-data text whose signature checked out.
struct VerifiedCms {
    // The signed content as the signature covers it.
    std::string data;
    // The signer's certificate as the text carries it; never null.
    ossl::X509Ptr signCert;
};

// Public-key work with keys held in the host (PKCS#12 key files) and with the
// public keys of certificates: digests, raw signatures, RSA decryption of
// wrapped keys, and CMS signed-data. An object is built around one
// certificate, whose signature algorithm chooses the hash for signing; the
// certificate stays the caller's.
class SoftwareKeyOps {
public:
    SoftwareKeyOps(X509* cert, const std::string& label);
    ~SoftwareKeyOps();

    const X509Parser& parser() const { return _parser; }

    // Hash name ("SHA1", "SHA256", "SHA512", "MD5") for the NID of a
    // certificate's signature algorithm; logs the choice.
    static std::string getHashAlgoName(int nid);

    // Appends the digest of `data` by OpenSSL digest name and returns its
    // length; 0 and nothing appended for an unknown name or a failed step.
    static int digest(const std::string& data, std::string& out, const std::string& hashName);
    // `digest` with the hash chosen from `cert` (null: this object's certificate).
    int digestWithX509(const std::string& data, std::string& out, X509* cert);

    // Appends the signature of `data` with `key` and the hash chosen from this
    // object's certificate; returns its length, 0 without a usable key.
    // `cert` is not used.
    int sign(const std::string& data, std::string& out, EVP_PKEY* key, X509* cert);
    // True only for a valid signature by `cert` (null: this object's certificate).
    bool verify(const std::string& data, const std::string& signature, X509* cert);

    // RSA PKCS#1 v1.5 decryption of `in`; appends the plaintext and returns
    // its length. Throws "EM0076" when nothing decrypts.
    static int decryptRSA(const std::string& in, std::string& out, EVP_PKEY* key);

    // CMS signed-data over `data` (SHA-1 signer, no signed attributes, the
    // signer's certificate included). Appends the S/MIME text with `smime`,
    // else the PEM body without its BEGIN and END lines. Throws "EM0015".
    static std::string& p7Sign(X509* cert, EVP_PKEY* key, std::string& data, std::string& out, bool detached,
                               bool smime);
    // Checks a CMS signed-data text (the signer's chain is not checked here)
    // and returns the signed content with the signer's certificate. Without
    // `smime`, `p7` gets its PEM marker lines added. Throws "EM0010" for
    // unreadable text, "EM0005" for a signature that does not verify,
    // "EM0079" when no signer's certificate comes with it.
    static VerifiedCms p7Verify(std::string& p7, std::string& content, bool detached, bool smime);

private:
    X509Parser _parser;
};
