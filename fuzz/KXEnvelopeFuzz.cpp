// The envelope reader on arbitrary text with a receiver key: a content,
// "EM0010" or "EM0076", never a crash; what it opened envelopes again to a
// text that opens the same.
//
// The receiver key is the one scripts/fuzz.sh made for its seeds
// (ZAV_FUZZ_KX_KEY, a PEM private key); without it a key is made here and
// only the reading of the outer segments is reached.

#include <openssl/err.h>
#include <openssl/pem.h>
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
#include "base/Owned.h"
#include "base/ServiceError.h"
#include "formats/KXFormatter.h"

namespace {

ossl::PkeyPtr receiverKey;
ossl::X509Ptr receiverCert;

ossl::PkeyPtr loadKey() {
    const char* path = std::getenv("ZAV_FUZZ_KX_KEY");
    if (path && *path) {
        FILE* file = std::fopen(path, "r");
        if (!file) std::abort();
        ossl::PkeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        if (!key) std::abort();
        return key;
    }
    return ossl::PkeyPtr(EVP_RSA_gen(2048));
}

// A certificate for the receiver key, so that opened envelopes can be
// written again for it.
ossl::X509Ptr selfSigned(EVP_PKEY* key) {
    ossl::X509Ptr cert(X509_new());
    if (!cert) std::abort();
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz receiver"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (!X509_set_pubkey(cert.get(), key) || !X509_sign(cert.get(), key, EVP_sha256())) std::abort();
    return cert;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoSetup::init();
    receiverKey = loadKey();
    if (!receiverKey) std::abort();
    receiverCert = selfSigned(receiverKey.get());
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    std::optional<KXContent> opened;
    try {
        opened = KXFormatter::openEnvelope(text, receiverKey.get());
    } catch (const ServiceError& e) {
        if ((std::strcmp(e.code(), "EM0076") != 0 && std::strcmp(e.code(), "EM0010") != 0) ||
            e.messages().empty())
            std::abort();
    }
    if (opened) {
        std::string again;
        KXFormatter::toKXEnvelope(opened->signCert.get(), receiverCert.get(), opened->data, opened->signature,
                                  again);
        const KXContent reopened = KXFormatter::openEnvelope(again, receiverKey.get());
        if (reopened.data != opened->data || reopened.signature != opened->signature ||
            certDer(reopened.signCert.get()) != certDer(opened->signCert.get()) ||
            certDer(reopened.cryptCert.get()) != certDer(receiverCert.get()))
            std::abort();
    }
    ERR_clear_error();
    return 0;
}
