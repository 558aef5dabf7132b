// The raw cost of the KX services, measured in small loops in one thread:
// the crypto no implementation of them can avoid, done straight with OpenSSL
// and the card's PKCS#11 module.
//
//   key files  open the authentication file, the confidentiality file and the
//              partner file (MAC and every bag, as the key store does), the
//              chain check against the partner file, then
//                sign       one RSA signature
//                verify     the signer's certificate decoded, one RSA verification
//                envelope   one RSA signature, a random key, 3DES-CBC, two RSA
//                           encryptions under the receiver's certificate
//                deenvelope one RSA decryption, 3DES-CBC, the sender's certificate
//                           decoded, one RSA verification
//   card       a session with a PIN login for the private operation, then
//                sign       C_Sign (PKCS#1 v1.5 over the DigestInfo)
//                verify     the signer's certificate decoded, one RSA verification in
//                           the host (no card work)
//                envelope   the partner file opened (the receiver is found in it),
//                           C_Sign, 3DES-CBC, two RSA encryptions
//                deenvelope C_Decrypt, 3DES-CBC, the sender's certificate decoded,
//                           one RSA verification
//              and apart from the crypto ("card read"): the reader list with
//              every slot's and token's information, and the card's
//              certificates, which each card request reads
//
//   zav_kx_rawcost --auth Auth.pfx --conf Conf.pfx --password PW --partners TP.pfx
//                  --receiver receiver.pem --module libsofthsm2.so --token LABEL --pin PIN
//                  --card-signer sign.pem --card-receiver keyx.pem [--data FILE] [-n 200]
//
// Prints CPU milliseconds per iteration (median and mean) for each loop.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "RawCost.h"
#include "base/CryptoSetup.h"
#include "base/Owned.h"

namespace {

using rawcost::checkChain;
using rawcost::KeyFile;
using rawcost::openKeyFile;
using rawcost::readFile;
using rawcost::report;
using rawcost::rsaSign;
using rawcost::rsaVerify;
using rawcost::threadCpuMs;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

ossl::X509Ptr readPem(const std::string& path) {
    const std::string text = readFile(path);
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error("certificate " + path);
    return cert;
}

// A certificate as a text carries it: DER, decoded every time.
std::string derOf(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    if (length <= 0) throw std::runtime_error("DER");
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return der;
}

ossl::X509Ptr fromDer(const std::string& der) {
    const unsigned char* p = bytes(der);
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw std::runtime_error("certificate");
    return cert;
}

std::string rsaCrypt(EVP_PKEY* key, bool encrypt, const std::string& in) {
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        throw std::runtime_error("RSA");
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &length, bytes(in), in.size())
                       : EVP_PKEY_decrypt(ctx.get(), out, &length, bytes(in), in.size());
    };
    if (run(nullptr) != 1) throw std::runtime_error("RSA size");
    std::string out(length, '\0');
    if (run(bytes(out)) != 1) throw std::runtime_error("RSA operation");
    out.resize(length);
    return out;
}

std::string des3(bool encrypt, const std::string& key, const std::string& in) {
    static const unsigned char iv[8] = {'c', 'a', 'b', ' ', 'w', 'o', 'l', 'f'};
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string out(in.size() + 8, '\0');
    int n = 0, last = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, bytes(key), iv, encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), bytes(out), &n, bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes(out) + n, &last) != 1)
        throw std::runtime_error("3DES");
    out.resize(static_cast<size_t>(n + last));
    return out;
}

std::string randomKey() {
    std::string key(24, '\0');
    if (RAND_bytes(bytes(key), 24) != 1) throw std::runtime_error("random");
    return key;
}

// The card's PKCS#11 module, loaded once; each operation is what one request
// does on the card: a session, a PIN login, the key by its id, one private
// operation, logout.
class Card {
public:
    Card(const std::string& module, const std::string& label)
        : _module(rawcost::loadModule(module)), _f(_module.get()) {
        CK_ULONG count = 0;
        _f->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        _f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            if (_f->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
            std::string text(reinterpret_cast<char*>(info.label), sizeof info.label);
            text.erase(text.find_last_not_of(' ') + 1);
            if (text == label) _slot = slot, _found = true;
        }
        if (!_found) throw std::runtime_error("no token " + label);
    }

    std::string privateOperation(bool sign, const std::string& id, const std::string& in,
                                 const std::string& pin) {
        CK_SESSION_HANDLE session = 0;
        if (_f->C_OpenSession(_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK)
            throw std::runtime_error("C_OpenSession");
        std::string out;
        CK_RV rv = _f->C_Login(session, CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
        if (rv == CKR_OK) {
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                   {CKA_ID, const_cast<char*>(id.data()), id.size()}};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG found = 0;
            _f->C_FindObjectsInit(session, find, 2);
            _f->C_FindObjects(session, &key, 1, &found);
            _f->C_FindObjectsFinal(session);
            CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
            CK_BYTE_PTR input = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(in.data()));
            CK_ULONG length = 512;
            out.assign(length, '\0');
            if (found != 1) {
                rv = CKR_KEY_HANDLE_INVALID;
            } else if (sign) {
                rv = _f->C_SignInit(session, &mechanism, key);
                if (rv == CKR_OK) rv = _f->C_Sign(session, input, in.size(), bytes(out), &length);
            } else {
                rv = _f->C_DecryptInit(session, &mechanism, key);
                if (rv == CKR_OK) rv = _f->C_Decrypt(session, input, in.size(), bytes(out), &length);
            }
            out.resize(length);
            _f->C_Logout(session);
        }
        _f->C_CloseSession(session);
        if (rv != CKR_OK) throw std::runtime_error("card operation");
        return out;
    }

    // What every card request reads besides its crypto: the reader list
    // (each slot's and token's information) and the card's certificates.
    void read() {
        CK_ULONG count = 0;
        _f->C_GetSlotList(CK_FALSE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        _f->C_GetSlotList(CK_FALSE, slots.data(), &count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO slot{};
            CK_TOKEN_INFO token{};
            _f->C_GetSlotInfo(slots[i], &slot);
            if (slot.flags & CKF_TOKEN_PRESENT) _f->C_GetTokenInfo(slots[i], &token);
        }
        CK_SESSION_HANDLE session = 0;
        if (_f->C_OpenSession(_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            throw std::runtime_error("C_OpenSession");
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &certClass, sizeof certClass}};
        CK_OBJECT_HANDLE objects[16];
        CK_ULONG found = 0;
        _f->C_FindObjectsInit(session, find, 1);
        _f->C_FindObjects(session, objects, 16, &found);
        _f->C_FindObjectsFinal(session);
        for (CK_ULONG i = 0; i < found; ++i) {
            CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
            if (_f->C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK) continue;
            std::string der(value.ulValueLen, '\0');
            value.pValue = &der[0];
            if (_f->C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK) continue;
            const unsigned char* p = bytes(der);
            ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        }
        _f->C_CloseSession(session);
    }

    // C_Sign over the SHA-256 DigestInfo of `data`.
    std::string sign(const std::string& data, const std::string& pin) {
        static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
        std::string info(reinterpret_cast<const char*>(prefix), sizeof prefix);
        info.append(reinterpret_cast<char*>(digest), length);
        return privateOperation(true, "SIGN", info, pin);
    }
    std::string decrypt(const std::string& cipher, const std::string& pin) {
        return privateOperation(false, "KEYX", cipher, pin);
    }

private:
    rawcost::P11Module _module;
    CK_FUNCTION_LIST_PTR _f;
    CK_SLOT_ID _slot = 0;
    bool _found = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> option;
    for (int i = 1; i + 1 < argc; i += 2) option[argv[i]] = argv[i + 1];
    const long n = option.count("-n") ? std::strtol(option["-n"].c_str(), nullptr, 10) : 200;
    for (const char* required : {"--auth", "--conf", "--password", "--partners", "--receiver", "--module",
                                 "--token", "--pin", "--card-receiver", "--card-signer"}) {
        if (option[required].empty() || n <= 0) {
            std::cerr
                << "usage: zav_kx_rawcost --auth Auth.pfx --conf Conf.pfx --password PW --partners TP.pfx\n"
                   "                      --receiver receiver.pem --module MODULE --token LABEL --pin PIN\n"
                   "                      --card-signer sign.pem --card-receiver keyx.pem [--data FILE] [-n "
                   "N]\n";
            return 2;
        }
    }
    CryptoSetup::init();
    const std::string password = option["--password"], pin = option["--pin"];
    const std::string data =
        option.count("--data") ? readFile(option["--data"]) : std::string("KX bench data");
    const ossl::X509Ptr receiver = readPem(option["--receiver"]);
    const ossl::X509Ptr cardReceiver = readPem(option["--card-receiver"]);
    const ossl::X509Ptr cardSigner = readPem(option["--card-signer"]);
    Card card(option["--module"], option["--token"]);

    // The three files every key file request opens.
    struct Opened {
        KeyFile auth, conf, partners;
    };
    auto openFiles = [&] {
        Opened o{openKeyFile(option["--auth"], password), openKeyFile(option["--conf"], password),
                 openKeyFile(option["--partners"], "")};
        // The partner file's certificates are all in its certificate bags.
        if (!o.partners.others) o.partners.others.reset(sk_X509_new_null());
        checkChain(o.auth.cert.get(), o.partners.others.get());
        return o;
    };
    auto seal = [&](const std::string& signature, X509* to) {
        const std::string key = randomKey();
        const std::string inner = data + signature;  // the two segments, give or take their prefixes
        return std::make_pair(
            rsaCrypt(X509_get0_pubkey(to), true, key),
            std::make_pair(des3(true, key, inner), rsaCrypt(X509_get0_pubkey(to), true, "cab wolf")));
    };

    // Inputs for the reading loops, made once.
    const Opened files = openFiles();
    const std::string fileSignature = rsaSign(files.auth.key.get(), data);
    const std::string fileSignerDer = derOf(files.auth.cert.get());
    const std::string cardSignerDer = derOf(cardSigner.get());
    const std::string fileKey = randomKey();
    const std::string fileWrapped = rsaCrypt(X509_get0_pubkey(files.conf.cert.get()), true, fileKey);
    const std::string fileContent = des3(true, fileKey, data + fileSignature);
    const std::string cardSignature = card.sign(data, pin);
    const std::string cardKey = randomKey();
    const std::string cardWrapped = rsaCrypt(X509_get0_pubkey(cardReceiver.get()), true, cardKey);
    const std::string cardContent = des3(true, cardKey, data + cardSignature);

    const std::vector<std::pair<std::string, std::function<void()>>> loops = {
        {"p12 sign", [&] { rsaSign(openFiles().auth.key.get(), data); }},
        {"p12 verify",
         [&] {
             Opened o = openFiles();
             rsaVerify(fromDer(fileSignerDer).get(), data, fileSignature);
         }},
        {"p12 envelope",
         [&] {
             Opened o = openFiles();
             seal(rsaSign(o.auth.key.get(), data), receiver.get());
         }},
        {"p12 deenvelope",
         [&] {
             Opened o = openFiles();
             const std::string key = rsaCrypt(o.conf.key.get(), false, fileWrapped);
             const std::string inner = des3(false, key, fileContent);
             rsaVerify(fromDer(fileSignerDer).get(), inner.substr(0, data.size()), inner.substr(data.size()));
         }},
        {"card read", [&] { card.read(); }},
        {"card sign", [&] { card.sign(data, pin); }},
        {"card verify", [&] { rsaVerify(fromDer(cardSignerDer).get(), data, cardSignature); }},
        {"card envelope",
         [&] {
             KeyFile partners = openKeyFile(option["--partners"], "");
             seal(card.sign(data, pin), cardReceiver.get());
         }},
        {"card deenvelope",
         [&] {
             const std::string key = card.decrypt(cardWrapped, pin);
             const std::string inner = des3(false, key, cardContent);
             rsaVerify(fromDer(cardSignerDer).get(), inner.substr(0, data.size()), inner.substr(data.size()));
         }},
    };
    for (const auto& loop : loops) {
        // A few untimed rounds first: the first calls fill caches and tables.
        for (long i = 0; i < std::max(3L, n / 10); ++i) loop.second();
        std::vector<double> ms;
        for (long i = 0; i < n; ++i) {
            const double start = threadCpuMs();
            loop.second();
            ms.push_back(threadCpuMs() - start);
        }
        report(loop.first, 16, ms);
    }
    ERR_clear_error();
    return 0;
}
