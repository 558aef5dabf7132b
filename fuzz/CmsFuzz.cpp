// Arbitrary bytes as the CMS texts a page sends: a signature to verify (PEM
// body or S/MIME, attached or detached) and an S/MIME envelope to open. Each
// reader either gives its result or its own code; never a crash, and nothing
// left in OpenSSL's error queue for the next request of the thread.
//
// ZAV_FUZZ_CMS_IDENTITY may name a PEM file with a private key and its
// certificate (scripts/fuzz.sh makes one and seeds envelopes for it), so that
// inputs reach the content decryption too; otherwise a key is made here.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/Owned.h"
#include "base/ServiceError.h"
#include "formats/SmimeEnvelope.h"
#include "formats/SoftwareKeyOps.h"

namespace {

// What detached seed signatures were made over.
const char DETACHED_CONTENT[] = "fuzz seed content\n";

struct Identity {
    ossl::PkeyPtr key;
    ossl::X509Ptr cert;
};

Identity loadIdentity() {
    Identity id;
    if (const char* path = std::getenv("ZAV_FUZZ_CMS_IDENTITY")) {
        ossl::BioPtr in(BIO_new_file(path, "r"));
        if (in) id.key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        ossl::BioPtr again(BIO_new_file(path, "r"));
        if (again) id.cert.reset(PEM_read_bio_X509(again.get(), nullptr, nullptr, nullptr));
    }
    if (!id.key) id.key.reset(EVP_RSA_gen(2048));
    ERR_clear_error();
    if (!id.key) std::abort();
    return id;
}

void expectClean() {
    if (ERR_peek_error() != 0) std::abort();
}

void verifyAs(const std::string& text, bool detached, bool smime) {
    std::string p7 = text;
    std::string content = detached ? DETACHED_CONTENT : "";
    try {
        const VerifiedCms verified = SoftwareKeyOps::p7Verify(p7, content, detached, smime);
        if (!verified.signCert) std::abort();
    } catch (const ServiceError& e) {
        const std::string code = e.code();
        if (code != "EM0010" && code != "EM0005" && code != "EM0079") std::abort();
    }
    expectClean();
}

bool upperHex(const std::string& text) {
    if (text.size() % 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static const Identity identity = [] {
        CryptoSetup::init();
        return loadIdentity();
    }();
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    for (bool smime : {false, true})
        for (bool detached : {false, true}) verifyAs(text, detached, smime);

    try {
        const std::string opened =
            SmimeEnvelope::decipherToHex(identity.key.get(), identity.cert.get(), text);
        if (!upperHex(opened)) std::abort();
    } catch (const ServiceError& e) {
        if (std::string(e.code()) != "EC0001") std::abort();
    }
    expectClean();
    return 0;
}
