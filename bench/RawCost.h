#pragma once

// What the raw cost programs share: the files and clocks they read, the key
// files opened as the key store opens them, the RSA and chain work of every
// request, the card's PKCS#11 module, and their report lines. Failures throw
// std::runtime_error.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Owned.h"

namespace rawcost {

// The clock's reading in milliseconds.
double clockMs(clockid_t clock);
// The CPU time of the calling thread: a loop's cost without what other threads do.
inline double threadCpuMs() { return clockMs(CLOCK_THREAD_CPUTIME_ID); }

std::string readFile(const std::string& path);

// A PKCS#12 file as every request opens it: the whole file read, the MAC
// checked and every bag decrypted with the password.
struct KeyFile {
    ossl::PkeyPtr key;
    ossl::X509Ptr cert;
    ossl::X509StackPtr others;
};
KeyFile openKeyFile(const std::string& path, const std::string& password);

// The certificate chains to one of the trusted ones.
void checkChain(X509* cert, STACK_OF(X509) * trusted);

// RSA PKCS#1 v1.5 signatures with SHA-256.
std::string rsaSign(EVP_PKEY* key, const std::string& data);
void rsaVerify(X509* cert, const std::string& data, const std::string& signature);

// A PKCS#11 module's functions, the module loaded and initialised; the last
// copy to go finalises and unloads it.
using P11Module = std::shared_ptr<CK_FUNCTION_LIST>;
P11Module loadModule(const std::string& path);

// One line: the median and mean milliseconds of the iterations, WHAT in a
// column of WIDTH.
void report(const std::string& what, int width, std::vector<double> ms);

}  // namespace rawcost
