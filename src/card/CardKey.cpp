/*
 * Builds an OpenSSL key whose public numbers are real and whose private operations go to the card.
 * wrap copies the modulus and exponent into an RSA object, gives it a method with two replaced
 * callbacks and stores the card key in its extra data. When OpenSSL signs or decrypts, the
 * callback fetches that card key and calls CardKit.
 */
#include "card/CardKey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>

namespace {

using RsaPtr = ossl::Owned<RSA, RSA_free>;
using BnPtr = ossl::BignumPtr;
using MethodPtr = ossl::Owned<RSA_METHOD, RSA_meth_free>;

// Set by cardMethod(), which wrap therefore calls before it reads this.
int keyIndex = -1;

// The card key lives in the RSA object's extra data and goes with it.
void freeCardKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // OpenSSL calls this for RSA objects without a card key too; the pointer is then null and the
    // delete does nothing.
    delete static_cast<CardKit::Key*>(ptr);
}

const CardKit::Key* cardKey(RSA* rsa) {
    return static_cast<const CardKit::Key*>(RSA_get_ex_data(rsa, keyIndex));
}

int cardPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const CardKit::Key* key = cardKey(rsa);
    if (!key || padding != RSA_PKCS1_PADDING || flen < 0) return -1;
    std::string signature;
    if (CardKit::PrivateSign(*key, from, static_cast<size_t>(flen), signature) != 0) return -1;
    // OpenSSL gives `to` room for RSA_size bytes, 256 for a 2048-bit key, so a longer answer would
    // overrun it.
    if (signature.empty() || signature.size() > static_cast<size_t>(RSA_size(rsa))) return -1;
    std::memcpy(to, signature.data(), signature.size());
    return static_cast<int>(signature.size());
}

int cardPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const CardKit::Key* key = cardKey(rsa);
    if (!key || padding != RSA_PKCS1_PADDING || flen < 0) return -1;
    std::string plain;
    if (CardKit::PrivateDecrypt(*key, from, static_cast<size_t>(flen), plain) != 0) return -1;
    if (plain.size() > static_cast<size_t>(RSA_size(rsa))) return -1;
    // An empty plaintext is a valid result here and returns 0, while an empty signature is a
    // failure.
    if (!plain.empty()) std::memcpy(to, plain.data(), plain.size());
    return static_cast<int>(plain.size());
}

const RSA_METHOD* cardMethod() {
    static MethodPtr method;
    static std::once_flag once;
    std::call_once(once, [] {
        keyIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCardKey);
        // Works on a copy, because the default method is shared by the process's other RSA keys.
        MethodPtr m(RSA_meth_dup(RSA_PKCS1_OpenSSL()));
        if (!m || RSA_meth_set1_name(m.get(), "card key") != 1 ||
            RSA_meth_set_priv_enc(m.get(), cardPrivateEncrypt) != 1 ||
            RSA_meth_set_priv_dec(m.get(), cardPrivateDecrypt) != 1) {
            ERR_clear_error();
            return;
        }
        method = std::move(m);
    });
    return method.get();
}

}  // namespace

ossl::PkeyPtr CardKey::wrap(CardKit::KeyPtr key) {
    const RSA_METHOD* method = cardMethod();
    if (!key || !key->publicKey || !method || keyIndex < 0) return nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Each successful call allocates a BIGNUM that is ours to free; for a key that is not RSA the
    // pointers stay null and the check below refuses it.
    EVP_PKEY_get_bn_param(key->publicKey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key->publicKey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    BnPtr modulus(n), exponent(e);
    RsaPtr rsa(RSA_new());
    ossl::PkeyPtr pkey(EVP_PKEY_new());
    if (!modulus || !exponent || !rsa || !pkey ||
        RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // RSA_set0_key took both numbers, so they must be released before any later return, or they
    // would be freed twice.
    modulus.release();  // now the RSA object's
    exponent.release();
    // The method must be in place before the key goes into the EVP_PKEY;
    // otherwise OpenSSL hands the key to its default provider, which has no
    // private half.
    if (RSA_set_method(rsa.get(), method) != 1 || RSA_set_ex_data(rsa.get(), keyIndex, key.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // Released only after the extra data holds it; from here an early return frees it through
    // `rsa`.
    key.release();  // freed with the RSA object
    if (EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    rsa.release();  // now the EVP_PKEY's
    return pkey;
}
