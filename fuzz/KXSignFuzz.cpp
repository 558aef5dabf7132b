// The signed-data reader on arbitrary text: null or an object, never a
// crash; what it read writes back to a text that reads the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "formats/KXPKIFormater.h"

namespace {

std::string der(X509* cert) {
    if (!cert) return "";
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::string bytes(reinterpret_cast<char*>(out), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(out);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoSetup::init();
    // The reader's console lines would only slow the run down.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    std::unique_ptr<KXPKIFormater> read = KXPKIFormater::getKXSignInstance(text);
    if (read) {
        if (!read->ownsCertificates) std::abort();
        std::string again;
        KXPKIFormater writer;
        writer.toKXSign(read->signCert, read->cryptCert, read->data, read->signature, again);
        std::unique_ptr<KXPKIFormater> reread = KXPKIFormater::getKXSignInstance(again);
        if (!reread || reread->data != read->data || reread->signature != read->signature ||
            der(reread->signCert) != der(read->signCert) || der(reread->cryptCert) != der(read->cryptCert))
            std::abort();
    }
    if (!Message::err.empty()) std::abort();
    ERR_clear_error();
    return 0;
}
