#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/Owned.h"
#include "formats/XmlToolkit.h"

// Writer and reader of the service's own signed and enveloped texts. One
// object serves one request and is deleted by the service that made it.
//
// Certificates: a writing operation only points at the caller's certificates
// (`ownsCertificates` stays false). A reading operation hands the
// certificates it made to the object with `adoptCertificates`, and they are
// freed with it. Assign `signCert`/`cryptCert` directly only for borrowed
// certificates.
class KXPKIFormater {
public:
    // Entry 0 is the line end, entries 1 to 3 the header lines of the
    // signed-data and envelope texts.
    static constexpr const char* KXP7B_HEADER[4] = {"\r\n", "MIME-Version: 1.4",
                                                     "Content-Type: application/x-kxscef",
                                                     "Content-Transfer-Encoding: base64"};

    // The fixed 8-byte IV of every envelope, the same for writer and reader.
    // A build setting (ZAV_KX_ENVELOPE_IV), "cab wolf" unless set otherwise.
    static const char ENVELOPE_IV[9];

    X509* cryptCert = nullptr;
    bool ownsCertificates = false;
    std::string signature;
    // Digest name to xml-security-c hashMethod number.
    std::map<std::string, int> hashMethods;
    std::string data;
    X509* signCert = nullptr;

    KXPKIFormater();
    ~KXPKIFormater();
    KXPKIFormater(const KXPKIFormater&) = delete;
    KXPKIFormater& operator=(const KXPKIFormater&) = delete;

    // Length prefix of a segment: the count of decimal digits of `len` as two
    // digits, then `len` ("%02d%d"): 0 -> "010", 10 -> "0210", 1024 -> "041024".
    static std::string segmentLengthFormat(uint32_t len);

    // Signed-data text: the three header lines, an empty line, then the body
    // data | signature | DER of signCert | DER of cryptCert (each a segment,
    // absent certificates as "010") in base64 lines of 76 characters, all
    // ended by CR LF. The certificates are borrowed. Appends to `out` and
    // returns it; an item of 2 GiB or more raises "EM0015" and appends nothing.
    std::string& toKXSign(X509* signCert, X509* cryptCert, const std::string& data, const std::string& signature,
                          std::string& out);
    // Reads a signed-data text; the object owns the certificates it read.
    // Null when the text does not parse. A certificate segment that is empty
    // or not DER gives a null certificate.
    static std::unique_ptr<KXPKIFormater> getKXSignInstance(const std::string& text);

    // Envelope text for the holder of `cryptCert` (required): data and
    // signature enciphered with a fresh Triple-DES key and ENVELOPE_IV, the
    // key and the IV RSA-encrypted (PKCS#1 v1.5) under cryptCert's key, and
    // both certificates in clear. Appends to `out` and returns it. Any
    // failure (random generator, a receiver key that does not encrypt, an
    // item of 2 GiB or more) raises "EM0088" and appends nothing.
    std::string& toKXEnvelope(X509* signCert, X509* cryptCert, const std::string& data, const std::string& signature,
                              std::string& out);
    // Opens an envelope text with the receiver's private key (a host key or
    // a card key). Null when the text does not parse; raises "EM0076" when
    // the key does not unwrap (a null key never does) or the content does
    // not decipher.
    static std::unique_ptr<KXPKIFormater> getVOVeduzInstance(const std::string& text, EVP_PKEY* privateKey);

    // The object takes `sign` and `crypt` (either may be null) and frees them.
    void adoptCertificates(ossl::X509Ptr sign, ossl::X509Ptr crypt);
    // The object points at the caller's certificates, which outlive it.
    void borrowCertificates(X509* sign, X509* crypt);

    // --- XML signatures (XmlSignature does the work) ---

    // The toolkit's DOM implementation: null until the first XML operation
    // sets the toolkit up, which then stays up for the life of the process.
    static std::atomic<xercesc::DOMImplementation*> impl;

    // Enveloping signature of `xml` (inside Object "Res0") with the RSA key,
    // the digest chosen from `cert`'s signature algorithm through
    // `hashMethods`; appends the document to `out`. Throws "EM0022", "EM0015".
    std::string& toXMLEnvelopingSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                     std::string& out);
    // Enveloped signature appended to `xml`'s document element, Id
    // `signatureId` (empty: "SIG" and the time), over "#" `referenceId`
    // (empty: the whole document). Throws "EM0022", "EM0015".
    std::string& toXMLEnvelopedSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                    const std::string& referenceId, const std::string& signatureId,
                                    std::string& out);
    // Verifies a signed document; `cert` is not used. The result holds
    // "Verify Success" and owns the signer's certificate. Throws "EM0022",
    // "EM0023", "EM0079", "EM0005".
    static std::unique_ptr<KXPKIFormater> getXmlSignInstance(const std::string& xml, X509* cert);
    // The document as UTF-8 (LS serializer, default settings), appended to `out`.
    static void __outputXMLDoc(xercesc::DOMImplementation* implementation, xercesc::DOMDocument* document,
                               std::string& out);
    // Base64 of the big-endian bytes of an unsigned number (no leading zero
    // bytes) with the toolkit's encoder.
    static xml::XmlText _BN2b64(const BIGNUM* number);

    // S/MIME enveloped message (SmimeEnvelope does the CMS work).
    // Entry 0 is the line end, entry 1 the header line of the enveloped content.
    static constexpr const char* CMS_TEXT_HEADER[2] = {"\r\n", "Content-type: text/plain"};
    // Enciphers the header line, two line ends and `data` for `recipientCert`
    // and appends the S/MIME text to `out`; appends nothing when the
    // certificate cannot receive. The message is not signed: the signer's
    // certificate, key, signature and `chain` do not enter it.
    std::string& toKXSmimeCMSCrypt(X509* signerCert, EVP_PKEY* signerKey, X509* recipientCert,
                                   const std::string& data, const std::string& signature, std::string& out,
                                   STACK_OF(X509) * chain);
    // Deciphers a message for the recipient entry of `cert` with `privateKey`
    // (a host key or a card key). The object's `data` is the upper-case
    // hexadecimal text of every deciphered byte; no certificates. Null when
    // the text is not S/MIME or does not decipher. `store` is not used.
    static std::unique_ptr<KXPKIFormater> getKXSmimeCMSCryptInstance(EVP_PKEY* privateKey, X509* cert,
                                                                    const std::string& text, X509_STORE* store);

private:
    ossl::X509Ptr _ownedSignCert, _ownedCryptCert;
};
