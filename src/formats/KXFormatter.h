#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "base/Owned.h"

// What a KX text carries once read: the data, the raw signature over it and
// the two certificates, each null when its segment is empty or not DER.
struct KXContent {
    std::string data;
    std::string signature;
    // The signer's (sender's) signature certificate.
    ossl::X509Ptr signCert;
    // Signed-data: the signer's encipherment certificate; envelope: the receiver's.
    ossl::X509Ptr cryptCert;
};

// Writer and reader of the service's own signed-data and envelope texts.
// Writers only point at the caller's certificates; readers hand back a
// KXContent that owns the certificates it read.
class KXFormatter {
public:
    // Entry 0 is the line end, entries 1 to 3 the header lines of the
    // signed-data and envelope texts.
    static constexpr const char* KXP7B_HEADER[4] = {"\r\n", "MIME-Version: 1.4",
                                                    "Content-Type: application/x-kxscef",
                                                    "Content-Transfer-Encoding: base64"};

    // The fixed 8-byte IV of every envelope, the same for writer and reader.
    // A build setting (ZAV_KX_ENVELOPE_IV), "cab wolf" unless set otherwise.
    static const char ENVELOPE_IV[9];

    // Length prefix of a segment: the count of decimal digits of `len` as two
    // digits, then `len` ("%02d%d"): 0 -> "010", 10 -> "0210", 1024 -> "041024".
    static std::string segmentLengthFormat(uint32_t len);

    // Signed-data text: the three header lines, an empty line, then the body
    // data | signature | DER of signCert | DER of cryptCert (each a segment,
    // absent certificates as "010") in base64 lines of 76 characters, all
    // ended by CR LF. Appends to `out` and returns it; an item of 2 GiB or
    // more raises "EM0015" and appends nothing.
    static std::string& toKXSign(X509* signCert, X509* cryptCert, const std::string& data,
                                 const std::string& signature, std::string& out);
    // Reads a signed-data text. Raises "EM0010" when the text does not parse.
    static KXContent readSigned(const std::string& text);

    // Envelope text for the holder of `cryptCert` (required): data and
    // signature enciphered with a fresh Triple-DES key and ENVELOPE_IV, the
    // key and the IV RSA-encrypted (PKCS#1 v1.5) under cryptCert's key, and
    // both certificates in clear. Appends to `out` and returns it. Any
    // failure (random generator, a receiver key that does not encrypt, an
    // item of 2 GiB or more) raises "EM0088" and appends nothing.
    static std::string& toKXEnvelope(X509* signCert, X509* cryptCert, const std::string& data,
                                     const std::string& signature, std::string& out);
    // Opens an envelope text with the receiver's private key (a host key or
    // a card key). Raises "EM0010" when the text does not parse, "EM0076"
    // when the key does not unwrap (a null key never does) or the content
    // does not decipher.
    static KXContent openEnvelope(const std::string& text, EVP_PKEY* privateKey);
};
