#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

// CMS enveloped-data in S/MIME form for one recipient: Triple-DES CBC content
// encryption with a fresh key and IV, the key sent to the recipient's RSA key
// (PKCS#1 v1.5) and the recipient named by issuer and serial number. No
// signature and no certificates travel with the message.
class SmimeEnvelope {
public:
    // Enciphers `content` (bytes as they are, no line-end conversion) for
    // `recipient` and appends the S/MIME text to `out`. False, and nothing
    // appended, when the certificate cannot receive (no certificate, no RSA
    // key) or a step fails.
    static bool seal(X509* recipient, const std::string& content, std::string& out);

    // Deciphers an S/MIME enveloped message with `key` for the recipient
    // entry of `cert` (a host key or a card key). False when the text is not
    // S/MIME, no entry matches, or the key or the content does not decipher;
    // `content` is then left empty.
    static bool open(EVP_PKEY* key, X509* cert, const std::string& text, std::string& content);
};
