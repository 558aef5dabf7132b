#include "base/CryptoSetup.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

void CryptoSetup::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(
            OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
            nullptr);
        // Loading "legacy" alone would switch the default provider off: load both.
        // They stay loaded for the life of the process; the handles are kept so
        // that leak checkers see them as held, not lost.
        [[maybe_unused]] static OSSL_PROVIDER* volatile providers[2];
        providers[0] = OSSL_PROVIDER_load(nullptr, "default");
        providers[1] = OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
    });
}
