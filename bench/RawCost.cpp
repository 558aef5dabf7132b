/*
 * Does the work that the raw cost loops time, and prints a summary line. openKeyFile reads and
 * unpacks a PKCS#12 file, and the key and certificates it returns are what the signing, verifying
 * and chain functions take. Nothing is cached between calls, so a loop pays the full cost in each
 * round. Results come back in owning types, while raw pointers passed in stay the caller's.
 */
#include "RawCost.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/AtomicFile.h"

namespace rawcost {

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Seconds and nanoseconds are joined into one figure: 2 s and 500000 ns give 2000.5.
double clockMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string readFile(const std::string& path) {
    std::string text;
    if (AtomicFile::read(path, text, std::numeric_limits<off_t>::max()) != 0)
        throw std::runtime_error("cannot read " + path);
    return text;
}

KeyFile openKeyFile(const std::string& path, const std::string& password) {
    const std::string file = readFile(path);
    const unsigned char* p = bytes(file);
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (!p12 || !PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others))
        throw std::runtime_error("cannot open " + path);
    KeyFile opened;
    // PKCS12_parse leaves all three objects to the caller, and KeyFile takes them over here.
    opened.key.reset(key);
    opened.cert.reset(cert);
    opened.others.reset(others);
    return opened;
}

// The store stays empty, so the given stack is the only source of trust. The context borrows that
// stack without freeing it.
void checkChain(X509* cert, STACK_OF(X509) * trusted) {
    ossl::StorePtr store(X509_STORE_new());
    ossl::StoreCtxPtr context(X509_STORE_CTX_new());
    if (!X509_STORE_CTX_init(context.get(), store.get(), cert, nullptr))
        throw std::runtime_error("chain context");
    X509_STORE_CTX_set0_trusted_stack(context.get(), trusted);
    if (X509_verify_cert(context.get()) != 1) throw std::runtime_error("chain does not verify");
}

std::string rsaSign(EVP_PKEY* key, const std::string& data) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    // The call with a null buffer only asks for the signature's size, 256 bytes for a 2048-bit RSA
    // key, so that the string can be sized before signing.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1)
        throw std::runtime_error("RSA signature");
    std::string signature(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, bytes(data),
                   data.size());
    return signature;
}

void rsaVerify(X509* cert, const std::string& data, const std::string& signature) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) != 1 ||
        EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) != 1)
        throw std::runtime_error("RSA verification");
}

P11Module loadModule(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList =
        library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    // The tests run in order, so a null getList is not called. On failure a library that did load
    // is closed again before the throw.
    if (!getList || getList(&functions) != CKR_OK || functions->C_Initialize(nullptr) != CKR_OK) {
        if (library) dlclose(library);
        throw std::runtime_error("module " + path);
    }
    // Loading the module can leave errors on OpenSSL's queue that are not ours.
    ERR_clear_error();
    // The function list lies inside the library, so C_Finalize has to run before dlclose.
    return P11Module(functions, [library](CK_FUNCTION_LIST* f) {
        f->C_Finalize(nullptr);
        dlclose(library);
    });
}

// Sorts its own copy, so the caller's order stays. At least one value is needed. For an even count
// the upper middle value is printed: 1, 2, 3, 10 give p50 3 and mean 4.
void report(const std::string& what, int width, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("%-*s cpu ms per iteration   p50 %.3f   mean %.3f   (n %zu)\n", width, what.c_str(),
                ms[ms.size() / 2], sum / static_cast<double>(ms.size()), ms.size());
}

}  // namespace rawcost
