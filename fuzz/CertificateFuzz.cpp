// The certificate description of arbitrary DER: whatever OpenSSL accepts as
// a certificate is described without a crash, and the description parses
// as a JSON object.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/CryptoSetup.h"
#include "base/Owned.h"
#include "pki/X509Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static bool ready = (CryptoSetup::init(), true);
    (void)ready;
    const unsigned char* p = bytes;
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    ERR_clear_error();
    if (!cert) return 0;
    X509Parser parser(cert.get(), "ZIZU12");
    std::string json;
    parser.toJson(json);
    try {
        Poco::JSON::Parser reader;
        if (reader.parse(json).type() != typeid(Poco::JSON::Object::Ptr)) std::abort();
    } catch (...) {
        std::abort();
    }
    try {
        parser.checkCertValid(false);
    } catch (...) {
    }
    parser.pem();
    ERR_clear_error();
    return 0;
}
