#pragma once

// What several fuzz targets check alike.

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <string>

// A certificate's DER bytes, "" for none: two certificates are the same when
// these are.
inline std::string certDer(X509* cert) {
    if (!cert) return "";
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::string bytes(reinterpret_cast<char*>(out), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(out);
    return bytes;
}
