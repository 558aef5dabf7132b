#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <openssl/x509.h>

#include "base/Owned.h"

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

    // The object takes `sign` and `crypt` (either may be null) and frees them.
    void adoptCertificates(ossl::X509Ptr sign, ossl::X509Ptr crypt);
    // The object points at the caller's certificates, which outlive it.
    void borrowCertificates(X509* sign, X509* crypt);

private:
    ossl::X509Ptr _ownedSignCert, _ownedCryptCert;
};
