// Opening arbitrary bytes as a key file with a known password: either a
// file with its parts, or one of the key store's codes; never a crash. A file
// that opens with its key is also rewritten under a new password, as a
// password change does: a file that gives back the same key, or a code.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"
#include "pki/Pkcs12File.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const std::string path = [] {
        CryptoSetup::init();
        return "/tmp/zav-fuzz-pkcs12-" + std::to_string(::getpid()) + ".pfx";
    }();
    static const std::string rewritten = path + ".new";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    }
    // Each input on a back-off of its own: no earlier input's wrong
    // passwords turn it away untried.
    PasswordGuard guard;
    const KeyStoreFolder store(Settings(), guard);
    for (const char* password : {"", "password"}) {
        try {
            auto file = Pkcs12File::open(store, path, password);
            if (!file || !file->certificateList()) std::abort();
            if (file->privateKey()) {
                file->setPassword("new password");
                file->save(rewritten, "");
                auto back = Pkcs12File::open(store, rewritten, "new password");
                if (EVP_PKEY_eq(back->privateKey(), file->privateKey()) != 1) std::abort();
            }
        } catch (const ServiceError& e) {
            if (std::string(e.code()).size() != 6) std::abort();
        }
        ERR_clear_error();
    }
    // Removed after every input, so that a run that ends (or is stopped)
    // between inputs leaves nothing in /tmp.
    ::unlink(path.c_str());
    ::unlink(rewritten.c_str());
    return 0;
}
