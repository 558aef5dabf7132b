// Verifying arbitrary bytes as a signed XML document: a signature that
// verifies comes back with its signer's certificate; anything else is one of
// the verification codes with a message for the page; never a crash, a hang
// or a read outside the text.

#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "formats/XmlSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static bool ready = (CryptoSetup::init(), true);
    (void)ready;
    std::string text(reinterpret_cast<const char*>(bytes), size);
    try {
        const VerifiedXml result = XmlSignature::verifyFirst(text);
        if (result.data != "Verify Success" || !result.signCert) std::abort();
    } catch (const ServiceError& e) {
        const std::string code = e.code();
        if (code != "EM0022" && code != "EM0023" && code != "EM0079" && code != "EM0005") std::abort();
        if (e.messages().empty()) std::abort();
    }
    ERR_clear_error();
    return 0;
}
