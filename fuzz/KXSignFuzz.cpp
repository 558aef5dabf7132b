// The signed-data reader on arbitrary text: "EM0010" or a content, never a
// crash; what it read writes back to a text that reads the same.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "formats/KXFormatter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoSetup::init();
    // The reader's console lines would only slow the run down.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    std::optional<KXContent> read;
    try {
        read = KXFormatter::readSigned(text);
    } catch (const ServiceError& e) {
        if (std::strcmp(e.code(), "EM0010") != 0 || e.messages().size() != 1) std::abort();
    }
    if (read) {
        std::string again;
        KXFormatter::toKXSign(read->signCert.get(), read->cryptCert.get(), read->data, read->signature,
                              again);
        // What was read writes back to a text that reads the same (a failure here aborts the run).
        const KXContent reread = KXFormatter::readSigned(again);
        if (reread.data != read->data || reread.signature != read->signature ||
            certDer(reread.signCert.get()) != certDer(read->signCert.get()) ||
            certDer(reread.cryptCert.get()) != certDer(read->cryptCert.get()))
            std::abort();
    }
    ERR_clear_error();
    return 0;
}
