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
    // Entry 0 is the line end, entry 1 the header line of the enveloped content.
    static constexpr const char* CMS_TEXT_HEADER[2] = {"\r\n", "Content-type: text/plain"};

    // Enciphers the header line, two line ends and `data` for `recipientCert`
    // and appends the S/MIME text to `out`. Raises "EM0071" and appends
    // nothing when the certificate cannot receive. The message is not
    // signed: the signer's certificate, key, signature and `chain` do not
    // enter it.
    static std::string& toKXSmimeCMSCrypt(X509* signerCert, EVP_PKEY* signerKey, X509* recipientCert,
                                          const std::string& data, const std::string& signature,
                                          std::string& out, STACK_OF(X509) * chain);
    // Deciphers a message for the recipient entry of `cert` with `privateKey`
    // (a host key or a card key) and returns the upper-case hexadecimal text
    // of every deciphered byte. Raises "EC0001" when the text is not S/MIME
    // or does not decipher.
    static std::string decipherToHex(EVP_PKEY* privateKey, X509* cert, const std::string& text);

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
