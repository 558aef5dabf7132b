// The bare cost of what a PKCS#7 request has to do, without the service: the
// same files opened and the same CMS signature made or checked with OpenSSL
// (and PKCS#11 for the card), in a loop. bench/p7_bench.sh runs it beside the
// load client so that the service's cost per request can be read against it.
//
//   zav_p7_rawcost p12-sign   AUTH.pfx PASSWORD TP.pfx DATA N
//   zav_p7_rawcost p12-verify AUTH.pfx PASSWORD TP.pfx SIGNATURE-BODY-FILE N
//   zav_p7_rawcost card-sign  MODULE PIN DATA N
//
// Prints the process CPU time and the wall time per operation in ms.

// pem.h first: cms.h declares its PEM readers only after it.
// clang-format off
#include <openssl/pem.h>
#include <openssl/cms.h>
// clang-format on
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RawCost.h"
#include "base/Owned.h"

namespace {

using ossl::BioPtr;
using ossl::CmsPtr;
using ossl::PkeyPtr;
using ossl::X509Ptr;
using rawcost::checkChain;
using rawcost::clockMs;
using rawcost::KeyFile;
using rawcost::openKeyFile;
using rawcost::readFile;

// Prints the message and then what OpenSSL has queued, and ends the process with 1. It does not
// return, so callers go on as if the failed call had succeeded, and their locals are not
// destroyed.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zav_p7_rawcost: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// The process's CPU time and the wall time per operation of a loop begun
// at CPU0 and WALL0.
void reportPerOp(const std::string& mode, long n, double cpu0, double wall0) {
    // The clocks are read again here, so the call belongs directly after the loop. CPU readings of
    // 50 ms before and 250 ms after 100 operations print as 2.000 ms/op.
    std::printf("%-11s %ld ops   cpu %.3f ms/op   wall %.3f ms/op\n", mode.c_str(), n,
                (clockMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / static_cast<double>(n),
                (clockMs(CLOCK_MONOTONIC) - wall0) / static_cast<double>(n));
}

// The signature as the service makes it: one SHA-1 signer, no signed
// attributes, written as PEM.
std::string cmsSign(X509* cert, EVP_PKEY* key, const std::string& data) {
    // The BIO reads the caller's bytes in place without copying, so data must stay unchanged until
    // CMS_final is done.
    BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // CMS_PARTIAL keeps the structure open, so that a signer can be added with a digest chosen
    // here. The signature is made in CMS_final, which has to come after the signer. Without the
    // detached flag, the content travels inside the message.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL));
    if (!cms || !CMS_add1_signer(cms.get(), cert, key, EVP_sha1(), CMS_NOATTR) ||
        !CMS_final(cms.get(), in.get(), nullptr, CMS_PARTIAL))
        die("CMS sign");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_CMS_stream(out.get(), cms.get(), nullptr, 0)) die("CMS write");
    char* bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO goes.
    const long length = BIO_get_mem_data(out.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

// --- the card: a PKCS#11 session, a login and the key behind an RSA_METHOD

CK_FUNCTION_LIST* p11 = nullptr;
// The slot in which an RSA key carries its CardRef. This and p11 are globals because OpenSSL fixes
// the parameters of cardSign; cardLoop sets both before the first signature.
int keyIndex = -1;

// Both handles are good only for the session of one round of cardLoop.
struct CardRef {
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE key;
};

// OpenSSL calls this in place of its private key operation. The input is the encoded digest
// without padding, and CKM_RSA_PKCS has the token add the PKCS#1 padding, so another padding mode
// is refused. It returns the signature's length, or -1 on failure.
int cardSign(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const CardRef* ref = static_cast<const CardRef*>(RSA_get_ex_data(rsa, keyIndex));
    if (!ref || padding != RSA_PKCS1_PADDING) return -1;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // Tells the token how much room there is and comes back as the length written: 256 for a
    // 2048-bit key.
    CK_ULONG length = static_cast<CK_ULONG>(RSA_size(rsa));
    if (p11->C_SignInit(ref->session, &mechanism, ref->key) != CKR_OK ||
        p11->C_Sign(ref->session, const_cast<unsigned char*>(from), static_cast<CK_ULONG>(flen), to,
                    &length) != CKR_OK)
        return -1;
    return static_cast<int>(length);
}

// Returns the first object that matches both class and id, and ends the program if there is none.
// The search is closed before returning, because a session can run only one at a time and cardLoop
// searches twice per round.
CK_OBJECT_HANDLE findObject(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const std::string& id) {
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (p11->C_FindObjectsInit(session, query, 2) != CKR_OK) die("find");
    p11->C_FindObjects(session, &object, 1, &found);
    p11->C_FindObjectsFinal(session);
    if (!found) die("no object with the id SIGN");
    return object;
}

void cardLoop(const std::string& modulePath, const std::string& pin, const std::string& data, long n) {
    const rawcost::P11Module module = rawcost::loadModule(modulePath);
    p11 = module.get();
    // Only slots holding a token are listed, and the first is used. With more than 16 of them the
    // call reports a buffer too small, and the program ends.
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) die("no token");
    // A copy of OpenSSL's software method, so that only the private key operation goes to the
    // card.
    RSA_METHOD* method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set_priv_enc(method, cardSign);
    keyIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);

    // Loading the module and finding the slot stay outside the measurement; session, login and
    // object searches are inside it.
    const double cpu0 = clockMs(CLOCK_PROCESS_CPUTIME_ID), wall0 = clockMs(CLOCK_MONOTONIC);
    for (long i = 0; i < n; ++i) {
        CK_SESSION_HANDLE session;
        if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
                CKR_OK ||
            p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                         pin.size()) != CKR_OK)
            die("login");
        const CardRef ref{session, findObject(session, CKO_PRIVATE_KEY, "SIGN")};
        const CK_OBJECT_HANDLE certObject = findObject(session, CKO_CERTIFICATE, "SIGN");
        // Asked with a null pointer, the module only fills in the length; the second call then
        // writes the certificate into a string of that size.
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        p11->C_GetAttributeValue(session, certObject, &value, 1);
        std::string der(value.ulValueLen, '\0');
        value.pValue = &der[0];
        p11->C_GetAttributeValue(session, certObject, &value, 1);
        // d2i_X509 moves the pointer it is given, hence a separate variable.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) die("card certificate");

        BIGNUM* modulus = nullptr;
        BIGNUM* exponent = nullptr;
        EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), OSSL_PKEY_PARAM_RSA_N, &modulus);
        EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), OSSL_PKEY_PARAM_RSA_E, &exponent);
        RSA* rsa = RSA_new();
        // The key takes over both numbers, so they are not freed here. There is no private
        // exponent, as the private operation goes through cardSign.
        RSA_set0_key(rsa, modulus, exponent, nullptr);
        RSA_set_method(rsa, method);
        // The key stores only the address of ref. ref is declared before pkey and so outlives it.
        RSA_set_ex_data(rsa, keyIndex, const_cast<CardRef*>(&ref));
        PkeyPtr pkey(EVP_PKEY_new());
        // From here pkey owns rsa and frees it.
        EVP_PKEY_assign_RSA(pkey.get(), rsa);
        if (cmsSign(cert.get(), pkey.get(), data).empty()) die("card CMS sign");

        // The next round's C_Login would not return CKR_OK on a token still logged in, so each
        // round logs out and closes its session.
        p11->C_Logout(session);
        p11->C_CloseSession(session);
    }
    reportPerOp("card-sign", n, cpu0, wall0);
}

// Returns 0 after a finished loop and 2 for wrong arguments. The counts include the program name:
// 6 for card-sign, 7 for the p12 modes.
int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "card-sign" && argc == 6) {
        cardLoop(argv[2], argv[3], argv[4], std::strtol(argv[5], nullptr, 10));
        return 0;
    }
    if ((mode != "p12-sign" && mode != "p12-verify") || argc != 7) {
        std::fprintf(stderr,
                     "usage: zav_p7_rawcost p12-sign AUTH.pfx PASSWORD TP.pfx DATA N\n"
                     "       zav_p7_rawcost p12-verify AUTH.pfx PASSWORD TP.pfx SIGNATURE-BODY-FILE N\n"
                     "       zav_p7_rawcost card-sign MODULE PIN DATA N\n");
        return 2;
    }
    const std::string auth = argv[2], password = argv[3], tp = argv[4], arg = argv[5];
    const long n = std::strtol(argv[6], nullptr, 10);
    // The signature file is read once, before the clocks start. For p12-sign, arg is the data
    // itself and no file is read.
    const std::string body = mode == "p12-verify" ? readFile(arg) : "";

    const double cpu0 = clockMs(CLOCK_PROCESS_CPUTIME_ID), wall0 = clockMs(CLOCK_MONOTONIC);
    for (long i = 0; i < n; ++i) {
        KeyFile signing = openKeyFile(auth, password);
        KeyFile partners = openKeyFile(tp, "");
        // Borrowed from partners, which keeps it alive until the end of the round.
        STACK_OF(X509)* trusted = partners.others.get();
        if (mode == "p12-sign") {
            checkChain(signing.cert.get(), trusted);
            if (cmsSign(signing.cert.get(), signing.key.get(), arg).empty()) die("CMS sign");
        } else {
            // The file holds only the base64 text, so the PEM lines are put around it. It must end
            // in a line break, or the end line would not stand on its own.
            const std::string pem = "-----BEGIN CMS-----\n" + body + "-----END CMS-----";
            BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            CmsPtr cms(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
            BioPtr out(BIO_new(BIO_s_mem()));
            // The flag limits this to the signature over the embedded content; the signer's
            // certificate is checked by checkChain below.
            if (!cms ||
                CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY) != 1)
                die("CMS verify");
            // The signers are known only after a successful CMS_verify. The stack is the caller's
            // to free but its certificates belong to cms, so only the stack itself is released.
            STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
            checkChain(sk_X509_value(signers, 0), trusted);
            sk_X509_free(signers);
        }
    }
    reportPerOp(mode, n, cpu0, wall0);
    return 0;
}

}  // namespace

// The helpers in rawcost throw; their message ends up in die, so such a failure exits with 1.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
