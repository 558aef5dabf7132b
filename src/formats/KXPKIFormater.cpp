#include "formats/KXPKIFormater.h"

#include <cstdio>
#include <utility>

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
    int count = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(len));
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%02d%s", count, digits);
    return prefix;
}

void KXPKIFormater::adoptCertificates(ossl::X509Ptr sign, ossl::X509Ptr crypt) {
    _ownedSignCert = std::move(sign);
    _ownedCryptCert = std::move(crypt);
    signCert = _ownedSignCert.get();
    cryptCert = _ownedCryptCert.get();
    ownsCertificates = true;
}

void KXPKIFormater::borrowCertificates(X509* sign, X509* crypt) {
    _ownedSignCert.reset();
    _ownedCryptCert.reset();
    signCert = sign;
    cryptCert = crypt;
    ownsCertificates = false;
}
