#pragma once

// One-time process set-up of the crypto library: the "default" and "legacy"
// providers (older PKCS#12 key files use RC2-40 and 3DES) and the error texts.
// Safe to call from any thread, any number of times.
class CryptoSetup {
public:
    static void init();
};
