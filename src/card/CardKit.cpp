/*
 * Talks to a smart card through a PKCS#11 module loaded at run time, and does hashing, signature
 * checks and public-key encryption in the host with OpenSSL. InitLibrary ties a Handle to a Module
 * shared by the whole process, and LoginToken then opens the handle's one session, with or without
 * a PIN. Searches in that session yield certificates and Key objects, and a Key leads back to its
 * handle for signing and decrypting until LogoutToken ends the session. The handle's mutex guards
 * the module pointer, the session and the login flag: exported functions that take a Handle lock
 * it, and the helpers in the unnamed namespaces mostly rely on that lock. Results are Rc codes
 * with 0 for success, and module codes are translated by fromCkr.
 */
#include "card/CardKit.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

namespace CardKit {

namespace {

// Lets Module::get return at any failure after dlopen with the library closed again; once loading
// succeeds, ownership moves into the Module.
struct DlCloser {
    void operator()(void* lib) const {
        if (lib) dlclose(lib);
    }
};
using LibPtr = std::unique_ptr<void, DlCloser>;

using X509SigPtr = ossl::Owned<X509_SIG, X509_SIG_free>;
using ParamBldPtr = ossl::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = ossl::Owned<OSSL_PARAM, OSSL_PARAM_free>;
using BnPtr = ossl::BignumPtr;

// References on purpose: the strings they name are constructed further down in this file, so a
// copy made here would read them before they exist.
const std::string& SIGN_ID = SIGNATURE_ID;
const std::string& KEYX_ID = ENCIPHERMENT_ID;
constexpr int SIGN_USAGE = SIGNATURE_USAGE;
constexpr int KEYX_USAGE = ENCIPHERMENT_USAGE;

}  // namespace

const std::string SIGNATURE_ID = "SIGN";
const std::string ENCIPHERMENT_ID = "KEYX";

// One module file, loaded and initialised once for the process.
class Module {
public:
    // Points into the loaded library, so it is valid only while _lib holds that library. It is set
    // before the module enters the registry and not changed afterwards, which is why handles read
    // it without the registry lock.
    CK_FUNCTION_LIST* fn = nullptr;
    // The path as the caller wrote it, which is also the registry key. Two spellings of one file
    // give two entries.
    std::string path;
    // Set once the module has said it cannot report slot events.
    std::atomic<bool> noEvents{false};

    // The module of `path`, loading it on first use. Null with the failure
    // code in `rc`.
    static std::shared_ptr<Module> get(const std::string& path, Rc& rc) {
        static std::mutex lock;
        // Modules are never finalised or unloaded: a module's own static state
        // may already be gone when the process's destructors run, so the
        // registry deliberately lives until the process ends.
        static auto* registry = new std::map<std::string, std::shared_ptr<Module>>();
        // Held through loading and C_Initialize, so that two threads asking for the same path for
        // the first time cannot both initialise it. A failed load is not recorded, so the next
        // call tries again.
        std::lock_guard<std::mutex> guard(lock);
        auto found = registry->find(path);
        if (found != registry->end()) {
            rc = 0;
            return found->second;
        }
        LibPtr lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!lib) {
            rc = LOAD_FAILED;
            return nullptr;
        }
        // The only symbol looked up by name; every other PKCS#11 function is reached through the
        // table it returns.
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib.get(), "C_GetFunctionList"));
        CK_FUNCTION_LIST* fn = nullptr;
        if (!getList || getList(&fn) != CKR_OK || !fn || !fn->C_Initialize) {
            rc = LOAD_FAILED;
            return nullptr;
        }
        CK_C_INITIALIZE_ARGS args;
        std::memset(&args, 0, sizeof args);
        // Handles have separate mutexes but may share one module, so calls can reach it from
        // several threads at once. The flag tells the module to do its own locking with the
        // system's primitives.
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = fn->C_Initialize(&args);
        // Some modules leave unrelated entries (engines they could not load)
        // in the crypto library's error queue.
        ERR_clear_error();
        // Already initialised counts as success: another part of the process, or another spelling
        // of the same path, may have initialised the library before.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            rc = fromCkr(rv);
            return nullptr;
        }
        auto module = std::make_shared<Module>();
        module->fn = fn;
        module->path = path;
        module->_lib = std::move(lib);
        (*registry)[path] = module;
        rc = 0;
        return module;
    }

private:
    // Keeps the library mapped for as long as the module exists, since fn points into it.
    LibPtr _lib;
};

// Reaches the handle's private state for the operations of this file.
struct Access {
    static std::shared_ptr<Module>& module(Handle& h) { return h._module; }
    static CK_SESSION_HANDLE& session(Handle& h) { return h._session; }
    static bool& sessionOpen(Handle& h) { return h._sessionOpen; }
    static bool& loggedIn(Handle& h) { return h._loggedIn; }

    // Closes the session quietly (used when state must be dropped).
    static void dropSession(Handle& h) {
        if (h._sessionOpen && h._module) {
            // Logout comes before closing, and only when this handle did the login. In PKCS#11 the
            // login state is shared by all sessions of the process on that token, so a logout here
            // also ends it for the others.
            if (h._loggedIn) h._module->fn->C_Logout(h._session);
            h._module->fn->C_CloseSession(h._session);
        }
        // Cleared whatever the module answered, so that the handle can open a new session even
        // after a card was pulled out.
        h._sessionOpen = false;
        h._loggedIn = false;
        h._session = CK_INVALID_HANDLE;
    }
};

Handle::Handle() = default;

// Closes a session left open. The module itself stays loaded, because the registry holds its own
// reference.
Handle::~Handle() {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    Access::dropSession(*this);
}

bool Handle::loaded() const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    return static_cast<bool>(_module);
}

bool Handle::hasSession() const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    return _sessionOpen;
}

std::string Handle::path() const {
    std::lock_guard<std::recursive_mutex> guard(_mutex);
    // Returns a copy made under the lock; empty when no module is attached.
    return _module ? _module->path : std::string();
}

const EVP_MD* hashForCode(Hash code) {
    switch (code) {
        case Hash::MD5:
            return EVP_md5();
        case Hash::SHA1:
            return EVP_sha1();
        case Hash::SHA256:
            return EVP_sha256();
        case Hash::SHA384:
            return EVP_sha384();
        case Hash::SHA512:
            return EVP_sha512();
        case Hash::SHA224:
            return EVP_sha224();
        // Reached also by CERTIFICATES_OWN, which stands for no digest by itself. BasicSign and
        // BasicVerify turn the null into ALGORITHM_REFUSED.
        default:
            return nullptr;
    }
}

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Null when the handle has no module, which callers report as NOT_LOADED. The caller must hold the
// handle's mutex, since InitLibrary may replace the module.
CK_FUNCTION_LIST* functions(Handle& h) {
    auto& module = Access::module(h);
    return module ? module->fn : nullptr;
}

// PKCS#11 texts are blank padded and not terminated.
Rc copyText(const CK_UTF8CHAR* field, size_t size, char* text, unsigned long& len) {
    // On entry len is the size of the buffer including the terminator; on return it is the text
    // length without it.
    if (!text || len == 0) {
        len = 0;
        return BUFFER_TOO_SMALL;
    }
    size_t n = size;
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
    // Text that does not fit is cut, not refused. A 32-byte label "CARD" padded with 28 blanks
    // gives n = 4; with len = 3 on entry only "CA" is copied and len becomes 2.
    n = std::min<size_t>(n, len - 1);
    std::memcpy(text, field, n);
    text[n] = '\0';
    len = static_cast<unsigned long>(n);
    return 0;
}

CardId cardOf(const CK_TOKEN_INFO& info) {
    // Large enough for either field plus the terminator, so neither label nor serial number is
    // ever cut and two cards cannot look equal through truncation.
    char text[sizeof info.label + sizeof info.serialNumber + 1];
    CardId card;
    unsigned long len = sizeof text;
    copyText(info.label, sizeof info.label, text, len);
    card.label.assign(text, len);
    len = sizeof text;
    copyText(info.serialNumber, sizeof info.serialNumber, text, len);
    card.serial.assign(text, len);
    return card;
}

Rc tokenInfo(Handle& h, CK_SLOT_ID slot, CK_TOKEN_INFO& info) {
    CK_FUNCTION_LIST* fn = functions(h);
    if (!fn) return NOT_LOADED;
    // Zeroed first so that a module that leaves fields unset does not hand stack contents to the
    // caller.
    std::memset(&info, 0, sizeof info);
    return fromCkr(fn->C_GetTokenInfo(slot, &info));
}

Rc slotInfo(Handle& h, CK_SLOT_ID slot, CK_SLOT_INFO& info) {
    CK_FUNCTION_LIST* fn = functions(h);
    if (!fn) return NOT_LOADED;
    std::memset(&info, 0, sizeof info);
    return fromCkr(fn->C_GetSlotInfo(slot, &info));
}

// Ends a search whatever way the caller leaves.
class FindGuard {
public:
    FindGuard(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session) : _fn(fn), _session(session) {}
    // A PKCS#11 session allows one active search. Without this call the next C_FindObjectsInit in
    // the session would be refused, so the guard is created as soon as the search has begun.
    ~FindGuard() { _fn->C_FindObjectsFinal(_session); }
    FindGuard(const FindGuard&) = delete;
    FindGuard& operator=(const FindGuard&) = delete;

private:
    CK_FUNCTION_LIST* _fn;
    CK_SESSION_HANDLE _session;
};

// Collects the handles of all objects that match the query; no match is success with an empty
// list. The session check here also covers callers that go on to read attributes of what was
// found. After a failure the list may hold the batches read so far.
Rc findObjects(Handle& h, CK_ATTRIBUTE* query, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    CK_FUNCTION_LIST* fn = functions(h);
    if (!fn) return NOT_LOADED;
    if (!Access::sessionOpen(h)) return NO_SESSION;
    CK_SESSION_HANDLE session = Access::session(h);
    CK_RV rv = fn->C_FindObjectsInit(session, query, count);
    if (rv != CKR_OK) return fromCkr(rv);
    FindGuard guard(fn, session);
    CK_OBJECT_HANDLE batch[32];
    // With 40 matches the calls return 32 and 8, and the short batch ends the loop. With exactly
    // 32 a second call is needed, which returns 0.
    for (;;) {
        CK_ULONG got = 0;
        rv = fn->C_FindObjects(session, batch, 32, &got);
        if (rv != CKR_OK) return fromCkr(rv);
        // A count above 32 cannot describe the batch array, so nothing is copied from it.
        if (got == 0 || got > 32) break;
        found.insert(found.end(), batch, batch + got);
        // A part batch is the last one: every call may cost a card exchange.
        if (got < 32) break;
    }
    return 0;
}

// Reads one attribute in two calls: the first, with a null pointer, asks for the length, and the
// second fetches the bytes. An attribute of length zero is success with an empty value, which
// callers that need content test for themselves.
Rc attribute(Handle& h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::string& value) {
    value.clear();
    CK_FUNCTION_LIST* fn = functions(h);
    if (!fn) return NOT_LOADED;
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    CK_RV rv = fn->C_GetAttributeValue(Access::session(h), object, &attr, 1);
    if (rv != CKR_OK) return fromCkr(rv);
    // The module's mark for an attribute that it does not have or does not reveal. It is the
    // largest CK_ULONG value, so it must be caught before it is used as a size.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return NOT_FOUND;
    value.resize(attr.ulValueLen);
    if (value.empty()) return 0;
    attr.pValue = &value[0];
    rv = fn->C_GetAttributeValue(Access::session(h), object, &attr, 1);
    if (rv != CKR_OK) {
        value.clear();
        return fromCkr(rv);
    }
    // The second call may report fewer bytes than the first announced, so the value is trimmed to
    // what was written.
    value.resize(attr.ulValueLen);
    return 0;
}

Rc certObjects(Handle& h, std::vector<CK_OBJECT_HANDLE>& found) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
    return findObjects(h, query, 1, found);
}

Rc objectsWithId(Handle& h, CK_OBJECT_CLASS cls, const std::string& id,
                 std::vector<CK_OBJECT_HANDLE>& found) {
    // CK_ATTRIBUTE takes a plain pointer even for a search template. The module only reads the
    // template, so the const_cast changes nothing in id.
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    return findObjects(h, query, 2, found);
}

ossl::X509Ptr decodeCert(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A certificate that does not parse is an expected case, and its errors must not stay in the
    // thread's queue for a later OpenSSL call to find.
    if (!cert) ERR_clear_error();
    return cert;
}

Rc certValue(Handle& h, CK_OBJECT_HANDLE object, ossl::X509Ptr& cert) {
    std::string der;
    Rc rc = attribute(h, object, CKA_VALUE, der);
    if (rc) return rc;
    cert = decodeCert(der);
    // Data that is not a readable certificate is treated like a missing one, so that searches go
    // on to the next object.
    return cert ? 0 : NOT_FOUND;
}

int usageByte(X509* cert) { return UsageByte(cert); }

// The first readable certificate with `id`; `cert` stays empty when there is
// none, the code is only that of the search.
Rc certWithId(Handle& h, const std::string& id, ossl::X509Ptr& cert) {
    cert.reset();
    std::vector<CK_OBJECT_HANDLE> objects;
    Rc rc = objectsWithId(h, CKO_CERTIFICATE, id, objects);
    if (rc) return rc;
    for (CK_OBJECT_HANDLE object : objects)
        if (certValue(h, object, cert) == 0) break;
    return 0;
}

// The certificate with `id`, else the first whose key usage byte is `usage`;
// `foundId` receives the CKA_ID of the certificate found.
Rc findCert(Handle& h, const std::string& id, int usage, ossl::X509Ptr& cert, std::string& foundId) {
    Rc rc = certWithId(h, id, cert);
    if (rc) return rc;
    if (cert) {
        foundId = id;
        return 0;
    }
    std::vector<CK_OBJECT_HANDLE> objects;
    // Nothing readable lies under the usual id, so every certificate on the card is examined in
    // the order the module lists them.
    rc = certObjects(h, objects);
    if (rc) return rc;
    for (CK_OBJECT_HANDLE object : objects) {
        ossl::X509Ptr candidate;
        if (certValue(h, object, candidate) != 0) continue;
        // The whole byte is compared, not single bits: a certificate with digitalSignature and
        // nonRepudiation has 0xC0 and does not match a usage of 0x80. A certificate without the
        // extension gives -1 and matches no byte.
        if (usageByte(candidate.get()) != usage) continue;
        // A certificate without a readable id is still a valid result; only foundId stays empty.
        if (attribute(h, object, CKA_ID, foundId) != 0) foundId.clear();
        cert = std::move(candidate);
        return 0;
    }
    return NOT_FOUND;
}

// Builds an OpenSSL key from the big-endian integers that PKCS#11 stores. Null on any failure,
// with the error queue cleared.
ossl::PkeyPtr rsaPublicKey(const std::string& modulus, const std::string& exponent) {
    BnPtr n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                      static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                      static_cast<int>(exponent.size()), nullptr));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        ERR_clear_error();
        return nullptr;
    }
    // The builder refers to n and e until this call copies them, so both numbers must stay alive
    // up to here.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return ossl::PkeyPtr(key);
}

// The RSA public key kept beside the private key `object`; null when the
// card keeps no modulus and exponent there.
ossl::PkeyPtr objectPublicKey(Handle& h, CK_OBJECT_HANDLE object) {
    std::string modulus, exponent;
    // Both parts are needed to build a key, so an empty value counts like an unreadable one.
    if (attribute(h, object, CKA_MODULUS, modulus) != 0 || modulus.empty() ||
        attribute(h, object, CKA_PUBLIC_EXPONENT, exponent) != 0 || exponent.empty())
        return nullptr;
    return rsaPublicKey(modulus, exponent);
}

// The RSA modulus of `key` as PKCS#11 writes big integers (big-endian, no
// leading zero bytes); empty for another kind of key.
std::string modulusOf(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
        ERR_clear_error();
        return std::string();
    }
    // The parameter call allocated the number because n was null, so it has to be freed here.
    BnPtr modulus(n);
    std::string bytes(static_cast<size_t>(BN_num_bytes(modulus.get())), '\0');
    if (!bytes.empty()) BN_bn2bin(modulus.get(), reinterpret_cast<unsigned char*>(&bytes[0]));
    return bytes;
}

// The objects of class `cls` with CKA_ID `id` and, when given, `modulus`.
Rc keysWithId(Handle& h, CK_OBJECT_CLASS cls, const std::string& id, const std::string& modulus,
              std::vector<CK_OBJECT_HANDLE>& found) {
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
        {CKA_MODULUS, const_cast<char*>(modulus.data()), static_cast<CK_ULONG>(modulus.size())}};
    // Without a modulus the third entry is left out of the template. Passing it empty would search
    // for keys whose modulus is empty and not for any key with the id.
    return findObjects(h, query, modulus.empty() ? 2 : 3, found);
}

// Whether the key object `object` has the public half `publicKey`: 1 yes,
// 0 no, -1 when the card does not tell (no readable modulus there).
int sameKey(Handle& h, CK_OBJECT_HANDLE object, EVP_PKEY* publicKey) {
    const ossl::PkeyPtr own = objectPublicKey(h, object);
    if (!own) return -1;
    // Anything but 1, including different key types or a failed comparison, counts as a different
    // key. Only an unreadable key on the card gives -1, which callers treat more mildly than 0.
    const int same = EVP_PKEY_eq(own.get(), publicKey);
    ERR_clear_error();
    return same == 1 ? 1 : 0;
}

// The key refers to the handle by a bare pointer and to the card object by a number that has
// meaning only in the current session. It must therefore not be used after the handle is destroyed
// or its session is closed.
std::unique_ptr<Key> newKey(Handle& h, CK_OBJECT_HANDLE object, const std::string& id) {
    auto key = std::make_unique<Key>();
    key->handle = &h;
    key->object = object;
    key->id = id;
    return key;
}

// Hands `found` out once its public half is known to be RSA, the only kind
// the card operations take.
Rc keyFound(std::unique_ptr<Key> found, KeyPtr& key) {
    if (!found->publicKey || EVP_PKEY_get_base_id(found->publicKey.get()) != EVP_PKEY_RSA) return NOT_FOUND;
    // The modulus length in bytes, for example 256 for RSA-2048. privateOperation uses it as its
    // first guess for the output size.
    found->modulusBytes = EVP_PKEY_get_size(found->publicKey.get());
    key = std::move(found);
    return 0;
}

// Looks for a private key under the usual id, then under the id of the certificate with the wanted
// key usage. The public half comes from the key object if it is there, else from the certificate.
// Private objects are normally visible only after login, so without a PIN the result is usually
// NOT_FOUND.
Rc findKey(Handle& h, const std::string& id, int usage, KeyPtr& key) {
    key.reset();
    std::vector<CK_OBJECT_HANDLE> objects;
    Rc rc = objectsWithId(h, CKO_PRIVATE_KEY, id, objects);
    if (rc) return rc;
    std::string keyId = id;
    ossl::X509Ptr cert;
    if (objects.empty()) {
        // No key under the usual id: take the id of the certificate that the
        // key usage names.
        rc = findCert(h, id, usage, cert, keyId);
        if (rc) return rc;
        rc = objectsWithId(h, CKO_PRIVATE_KEY, keyId, objects);
        if (rc) return rc;
        if (objects.empty()) return NOT_FOUND;
    }
    // When several private keys share the id, the first one the module lists is taken.
    auto found = newKey(h, objects.front(), keyId);
    found->publicKey = objectPublicKey(h, found->object);
    if (!found->publicKey) {
        // Some cards keep the public half only in the certificate.
        std::string ignored;
        // The certificate is already at hand only when the fallback above ran; a key found
        // directly by id still needs it looked up.
        if (!cert && findCert(h, keyId, usage, cert, ignored) != 0) return NOT_FOUND;
        found->publicKey.reset(X509_get_pubkey(cert.get()));
        if (!found->publicKey) {
            ERR_clear_error();
            return NOT_FOUND;
        }
    }
    return keyFound(std::move(found), key);
}

// DER DigestInfo of `digest` made with `md`.
bool digestInfo(const EVP_MD* md, const unsigned char* digest, unsigned int digestLen, std::string& out) {
    // CKM_RSA_PKCS only pads its input, so the hash must be wrapped with its algorithm identifier
    // in the host. For SHA-256 the result is 19 bytes of header plus the 32-byte digest, 51 in
    // all.
    X509SigPtr sig(X509_SIG_new());
    if (!sig) return false;
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(sig.get(), &alg, &value);
    // The algorithm parameter is an explicit ASN.1 NULL, as PKCS#1 v1.5 writes it. Verifiers
    // compare the encoded bytes, so leaving it out would change the signature.
    if (!X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(value, digest, static_cast<int>(digestLen)))
        return false;
    // The first call only measures; the second writes and advances p, which is why p is a separate
    // pointer.
    int len = i2d_X509_SIG(sig.get(), nullptr);
    if (len <= 0) return false;
    out.resize(static_cast<size_t>(len));
    unsigned char* p = reinterpret_cast<unsigned char*>(&out[0]);
    return i2d_X509_SIG(sig.get(), &p) == len;
}

}  // namespace

Rc InitLibrary(const std::string& path, Handle& handle) {
    Guard guard(handle.mutex());
    // The old session must be closed before the module pointer is replaced, because closing needs
    // the function table of the module that opened it.
    Access::dropSession(handle);
    Rc rc = 0;
    // A failed load leaves the handle without a module, so later calls return NOT_LOADED and do
    // not go on with the previous library.
    Access::module(handle) = Module::get(path, rc);
    return rc;
}

Rc GetLibraryDesc(Handle& handle, char* text, unsigned long& len) {
    Guard guard(handle.mutex());
    CK_FUNCTION_LIST* fn = functions(handle);
    if (!fn) return NOT_LOADED;
    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    CK_RV rv = fn->C_GetInfo(&info);
    if (rv != CKR_OK) return fromCkr(rv);
    return copyText(info.libraryDescription, sizeof info.libraryDescription, text, len);
}

Rc GetSlotID(Handle& handle, CK_SLOT_ID* ids, unsigned long& count) {
    Guard guard(handle.mutex());
    // count carries the room in ids on entry and the number stored on return. It is zeroed early
    // so that a failure reports no slots.
    const unsigned long capacity = count;
    count = 0;
    CK_FUNCTION_LIST* fn = functions(handle);
    if (!fn) return NOT_LOADED;
    // Room for the usual count first, so one call mostly does; the module
    // says how many it has when that is too little, and the number of
    // readers can change between calls.
    std::vector<CK_SLOT_ID> all(std::max<unsigned long>(capacity, 16));
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    for (int attempt = 0; attempt < 4 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
        CK_ULONG n = static_cast<CK_ULONG>(all.size());
        // CK_FALSE asks for all slots, including readers without a card.
        rv = fn->C_GetSlotList(CK_FALSE, all.data(), &n);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            // With 20 slots the first call, offering 16, is refused with n = 20 and the next one
            // offers 20. Growing by at least one makes progress even when the module reports a
            // number that is no larger than before.
            all.assign(std::max<size_t>(n, all.size() + 1), 0);
            continue;
        }
        if (rv != CKR_OK) return fromCkr(rv);
        all.resize(std::min<size_t>(n, all.size()));
    }
    if (rv == CKR_BUFFER_TOO_SMALL) return fromCkr(rv);
    // The list is cut to the caller's room without an error: six slots and a capacity of four
    // store the first four.
    const size_t stored = std::min<size_t>(all.size(), capacity);
    if (stored > 0 && !ids) return BUFFER_TOO_SMALL;
    std::copy(all.begin(), all.begin() + static_cast<long>(stored), ids);
    count = static_cast<unsigned long>(stored);
    return 0;
}

Rc GetSlotDesc(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len) {
    Guard guard(handle.mutex());
    CK_SLOT_INFO info;
    const Rc rc = slotInfo(handle, slot, info);
    if (rc) return rc;
    return copyText(info.slotDescription, sizeof info.slotDescription, text, len);
}

int IsTokenPresent(Handle& handle, CK_SLOT_ID slot) {
    Guard guard(handle.mutex());
    CK_SLOT_INFO info;
    // A failed query reads as no card, so callers cannot tell an empty reader from one that does
    // not answer.
    if (slotInfo(handle, slot, info) != 0) return 0;
    return (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
}

Rc GetSlotState(Handle& handle, CK_SLOT_ID slot, SlotState& state) {
    Guard guard(handle.mutex());
    // Reset first, so that nothing of an earlier card is left when the query fails or the reader
    // is empty.
    state = SlotState();
    CK_SLOT_INFO info;
    const Rc rc = slotInfo(handle, slot, info);
    if (rc) return rc;
    char text[sizeof info.slotDescription + 1];
    unsigned long len = sizeof text;
    copyText(info.slotDescription, sizeof info.slotDescription, text, len);
    state.description.assign(text, len);
    state.present = (info.flags & CKF_TOKEN_PRESENT) != 0;
    if (!state.present) return 0;
    CK_TOKEN_INFO token;
    // A card that is present but does not identify itself is still success: present is true and
    // card stays empty.
    if (tokenInfo(handle, slot, token) == 0) state.card = cardOf(token);
    return 0;
}

// Collects pending slot events without waiting. True means the events could be asked for, even if
// there were none; false means the module gives no reliable answer and the caller must look at the
// slots itself. The same slot may appear more than once.
bool PollSlotEvents(Handle& handle, std::vector<CK_SLOT_ID>& slots) {
    Guard guard(handle.mutex());
    slots.clear();
    auto& module = Access::module(handle);
    if (!module || module->noEvents || !module->fn->C_WaitForSlotEvent) return false;
    // Bounded: a module that keeps reporting cannot hold the caller.
    for (int i = 0; i < 16; ++i) {
        CK_SLOT_ID slot = 0;
        CK_RV rv = module->fn->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_OK) {
            slots.push_back(slot);
            continue;
        }
        if (rv == CKR_NO_EVENT) return true;
        // Remembered in the shared module, so other handles on the same library do not ask again
        // either. Other errors may be passing ones and are not remembered.
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) module->noEvents = true;
        return false;
    }
    return true;
}

Rc GetTokenLabel(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len) {
    Guard guard(handle.mutex());
    CK_TOKEN_INFO info;
    Rc rc = tokenInfo(handle, slot, info);
    if (rc) return rc;
    return copyText(info.label, sizeof info.label, text, len);
}

Rc GetTokenSerialNumber(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len) {
    Guard guard(handle.mutex());
    CK_TOKEN_INFO info;
    Rc rc = tokenInfo(handle, slot, info);
    if (rc) return rc;
    return copyText(info.serialNumber, sizeof info.serialNumber, text, len);
}

// Opens the handle's session and, when pin is given, logs in; a null pin gives a session for
// public objects only. When expected is given, the card in the slot must have that label and
// serial number. Any failure after opening closes the session again, so the handle either has a
// usable session or none.
Rc LoginToken(Handle& handle, CK_SLOT_ID slot, const std::string* pin, unsigned long& deviceError,
              const CardId* expected, CK_FLAGS* pinFlags) {
    Guard guard(handle.mutex());
    deviceError = 0;
    if (pinFlags) *pinFlags = 0;
    CK_FUNCTION_LIST* fn = functions(handle);
    if (!fn) return NOT_LOADED;
    if (Access::sessionOpen(handle)) return SESSION_EXISTS;

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) return fromCkr(rv);
    // Stored in the handle at once, so that dropSession can close the session on each refusal
    // below.
    Access::session(handle) = session;
    Access::sessionOpen(handle) = true;
    Access::loggedIn(handle) = false;

    CK_SESSION_INFO sessionInfo;
    std::memset(&sessionInfo, 0, sizeof sessionInfo);
    CK_TOKEN_INFO token;
    bool haveToken = false;
    if (pin || expected) {
        // The card is identified after the session is open. PKCS#11 ends a session when its card
        // is removed, so a card exchanged after this check cannot be used through it.
        const Rc rc = tokenInfo(handle, slot, token);
        haveToken = rc == 0;
        // Token information that cannot be read also counts as a changed card, since identity is
        // then unproven. This must come before C_Login, so that the PIN is not presented to
        // another card.
        if (expected && (!haveToken || cardOf(token) != *expected)) {
            Access::dropSession(handle);
            return CARD_CHANGED;
        }
    }
    if (!pin) return 0;

    // Without token information these checks are skipped and the card itself judges the PIN.
    if (haveToken) {
        // A locked card or a PIN the card cannot take is refused without
        // spending one of the card's tries.
        if (token.flags & CKF_USER_PIN_LOCKED) {
            Access::dropSession(handle);
            return PIN_LOCKED;
        }
        const CK_ULONG length = pin->size();
        // With limits of 4 and 8, PINs of 3 or 9 bytes are refused here. A maximum of 0 is taken
        // as no stated limit.
        if ((token.ulMinPinLen != CK_UNAVAILABLE_INFORMATION && length < token.ulMinPinLen) ||
            (token.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION && token.ulMaxPinLen != 0 &&
             length > token.ulMaxPinLen)) {
            Access::dropSession(handle);
            return PIN_LEN_RANGE;
        }
    }

    auto pinBytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin->data()));
    rv = fn->C_Login(session, CKU_USER, pinBytes, pin->size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // Another session of this process is logged in; the PIN must still be
        // checked, so start the login over.
        fn->C_Logout(session);
        rv = fn->C_Login(session, CKU_USER, pinBytes, pin->size());
    }
    if (rv == CKR_OK) {
        // Set only after a login by this handle, because it decides whether the handle logs out
        // later and which key objects ConfirmPair asks for.
        Access::loggedIn(handle) = true;
        return 0;
    }
    // What the card said about the tries left matters only for a refusal.
    if (fn->C_GetSessionInfo(session, &sessionInfo) == CKR_OK) deviceError = sessionInfo.ulDeviceError;

    bool locked = rv == CKR_PIN_LOCKED;
    // Read again because the failed attempt may have changed the flags: the try just spent can be
    // the one that locked the card, and the module's return code need not say so.
    if (tokenInfo(handle, slot, token) == 0) {
        // The flags are no count: count-low only says that a wrong PIN came
        // since the last right one. Callers judge them beside the status word.
        if (pinFlags) *pinFlags = token.flags & PIN_FLAGS;
        if (token.flags & CKF_USER_PIN_LOCKED) locked = true;
    }
    // Only now, since the session information above had to be read while the session was still
    // open. fromCkr uses the saved rv, which closing does not touch.
    Access::dropSession(handle);
    return locked ? PIN_LOCKED : fromCkr(rv);
}

Rc LogoutToken(Handle& handle) {
    Guard guard(handle.mutex());
    CK_FUNCTION_LIST* fn = functions(handle);
    if (!fn) return NOT_LOADED;
    if (!Access::sessionOpen(handle)) return NO_SESSION;
    CK_SESSION_HANDLE session = Access::session(handle);
    CK_RV rv = CKR_OK;
    if (Access::loggedIn(handle)) {
        rv = fn->C_Logout(session);
        // The login may already have ended, for example through another session's logout, and the
        // wanted state is then reached.
        if (rv == CKR_USER_NOT_LOGGED_IN) rv = CKR_OK;
    }
    CK_RV closed = fn->C_CloseSession(session);
    // The handle forgets the session even when the module reported an error. The first error is
    // returned, so a failed logout is not hidden by a successful close.
    Access::sessionOpen(handle) = false;
    Access::loggedIn(handle) = false;
    Access::session(handle) = CK_INVALID_HANDLE;
    return fromCkr(rv != CKR_OK ? rv : closed);
}

Rc GetCertNum(Handle& handle, unsigned long& count) {
    Guard guard(handle.mutex());
    count = 0;
    std::vector<CK_OBJECT_HANDLE> objects;
    Rc rc = certObjects(handle, objects);
    // Counts certificate objects, including those whose content cannot be decoded.
    if (rc == 0) count = static_cast<unsigned long>(objects.size());
    return rc;
}

Rc GetCertID(Handle& handle, unsigned long index, std::string& id) {
    Guard guard(handle.mutex());
    id.clear();
    std::vector<CK_OBJECT_HANDLE> objects;
    Rc rc = certObjects(handle, objects);
    if (rc) return rc;
    // The index is a position in a search run anew on each call, so it is meaningful only while
    // the card's objects stay the same.
    if (index >= objects.size()) return NOT_FOUND;
    return attribute(handle, objects[index], CKA_ID, id);
}

Rc GetCert(Handle& handle, const std::string& id, ossl::X509Ptr& cert) {
    Guard guard(handle.mutex());
    const Rc rc = certWithId(handle, id, cert);
    if (rc) return rc;
    // certWithId reports only the search, so an empty result has to be turned into NOT_FOUND here.
    return cert ? 0 : NOT_FOUND;
}

Rc GetSignatureCert(Handle& handle, ossl::X509Ptr& cert) {
    Guard guard(handle.mutex());
    std::string id;
    return findCert(handle, SIGN_ID, SIGN_USAGE, cert, id);
}

Rc GetEnciphermentCert(Handle& handle, ossl::X509Ptr& cert) {
    Guard guard(handle.mutex());
    std::string id;
    return findCert(handle, KEYX_ID, KEYX_USAGE, cert, id);
}

int UsageByte(X509* cert) {
    uint32_t usage = X509_get_key_usage(cert);
    ERR_clear_error();
    // OpenSSL's answer for a certificate without the key usage extension. Without this test the
    // mask below would turn it into 0xFF, as if every usage were allowed.
    if (usage == UINT32_MAX) return -1;
    // Only the low byte is kept; decipherOnly lies above it (0x8000) and is dropped.
    return static_cast<int>(usage & 0xFF);
}

// Reads id and DER value of each certificate object with two module calls per object, without
// decoding them. Objects without a value are left out, and one without an id is kept with an empty
// id. After a failure certs may hold those read before it.
Rc ReadCertificates(Handle& handle, std::vector<CertObject>& certs) {
    Guard guard(handle.mutex());
    certs.clear();
    std::vector<CK_OBJECT_HANDLE> objects;
    Rc rc = certObjects(handle, objects);
    if (rc) return rc;
    // Not null here: certObjects has just succeeded, which requires a module and an open session.
    CK_FUNCTION_LIST* fn = functions(handle);
    const CK_SESSION_HANDLE session = Access::session(handle);
    for (CK_OBJECT_HANDLE object : objects) {
        // Both attributes in each call: their sizes, then their values.
        CK_ATTRIBUTE attrs[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
        CK_RV rv = fn->C_GetAttributeValue(session, object, attrs, 2);
        // These two codes mean that some attribute could not be given, while the others still have
        // their lengths filled in. The unavailable one is marked in its length and judged below.
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) {
            // The object went away between the search and this call, so it is skipped and the rest
            // is still read.
            if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
            return fromCkr(rv);
        }
        if (attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION || attrs[1].ulValueLen == 0) continue;
        CertObject cert;
        const bool hasId = attrs[0].ulValueLen != CK_UNAVAILABLE_INFORMATION;
        cert.id.resize(hasId ? attrs[0].ulValueLen : 0);
        cert.der.resize(attrs[1].ulValueLen);
        CK_ATTRIBUTE values[] = {
            {CKA_ID, cert.id.empty() ? nullptr : &cert.id[0], static_cast<CK_ULONG>(cert.id.size())},
            {CKA_VALUE, &cert.der[0], static_cast<CK_ULONG>(cert.der.size())}};
        // Without an id the call starts at the second entry and asks for the value alone; asking
        // for the missing id again would make the whole call fail.
        rv = fn->C_GetAttributeValue(session, object, hasId ? values : values + 1, hasId ? 2 : 1);
        if (rv != CKR_OK) {
            if (rv == CKR_OBJECT_HANDLE_INVALID) continue;
            return fromCkr(rv);
        }
        if (hasId) cert.id.resize(values[0].ulValueLen);
        cert.der.resize(values[1].ulValueLen);
        certs.push_back(std::move(cert));
    }
    return 0;
}

// Finds the private key under id and checks it against publicKey when one is given. KEY_CHANGED
// means that another key now lies under the id; NOT_FOUND means there is none. With matchOnly a
// key that does not match the modulus is simply NOT_FOUND, and the second search is saved.
Rc FindPrivateKey(Handle& handle, const std::string& id, EVP_PKEY* publicKey, KeyPtr& key, bool matchOnly) {
    Guard guard(handle.mutex());
    key.reset();
    // Empty for a null or non-RSA key. The first search then goes by id alone, and the second
    // would only repeat it, so it is skipped.
    const std::string modulus = modulusOf(publicKey);
    std::vector<CK_OBJECT_HANDLE> objects;
    // The usual case in one search: the key of that id and modulus.
    Rc rc = keysWithId(handle, CKO_PRIVATE_KEY, id, modulus, objects);
    if (rc) return rc;
    if (objects.empty() && !modulus.empty() && !matchOnly) {
        // Another key under the id, or a card that matches no modulus.
        rc = keysWithId(handle, CKO_PRIVATE_KEY, id, std::string(), objects);
        if (rc) return rc;
        // Only a definite mismatch is refused. A key whose modulus the card does not reveal (-1)
        // is accepted, as is one that is equal although the search by modulus missed it.
        if (!objects.empty() && sameKey(handle, objects.front(), publicKey) == 0) return KEY_CHANGED;
    }
    if (objects.empty()) return NOT_FOUND;
    auto found = newKey(handle, objects.front(), id);
    if (publicKey) {
        // The found key releases its public half when it is destroyed, so it needs its own
        // reference; the caller keeps the one it passed in.
        EVP_PKEY_up_ref(publicKey);
        found->publicKey.reset(publicKey);
    } else {
        found->publicKey = objectPublicKey(handle, found->object);
    }
    return keyFound(std::move(found), key);
}

// Checks that cert still belongs to the card, from the cheapest question to the dearest: a key
// with the same id and modulus, then whatever key lies under the id, then the certificate itself.
// It returns 0 when they match and KEY_CHANGED when they do not; other codes mean that the
// question could not be answered.
Rc ConfirmPair(Handle& handle, const std::string& id, X509* cert) {
    Guard guard(handle.mutex());
    if (!cert) return NOT_FOUND;
    // Borrowed from cert, so it is not freed here.
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    const std::string modulus = modulusOf(publicKey);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (!modulus.empty()) {
        // Without the PIN the private key is out of sight; the public-key
        // object beside it tells the same.
        const CK_OBJECT_CLASS cls = Access::loggedIn(handle) ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        Rc rc = keysWithId(handle, cls, id, modulus, objects);
        if (rc) return rc;
        if (!objects.empty()) return 0;
        rc = keysWithId(handle, cls, id, std::string(), objects);
        if (rc) return rc;
        if (!objects.empty()) {
            const int same = sameKey(handle, objects.front(), publicKey);
            // When the card does not tell (-1), nothing is decided and the certificate comparison
            // below has the last word.
            if (same >= 0) return same ? 0 : KEY_CHANGED;
        }
    }
    // No key object to ask: the certificate object itself.
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
    // copying.
    const int length = i2d_X509(cert, &der);
    if (length <= 0) {
        ERR_clear_error();
        return HOST_CRYPTO_FAILED;
    }
    const std::string value(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
        {CKA_VALUE, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())}};
    // The module compares id and full DER value, so the certificate need not be read back. No
    // match means that it was replaced or removed.
    const Rc rc = findObjects(handle, query, 3, objects);
    if (rc) return rc;
    return objects.empty() ? KEY_CHANGED : 0;
}

Rc GetSignatureKey(Handle& handle, KeyPtr& key) {
    Guard guard(handle.mutex());
    return findKey(handle, SIGN_ID, SIGN_USAGE, key);
}

Rc GetEnciphermentKey(Handle& handle, KeyPtr& key) {
    Guard guard(handle.mutex());
    return findKey(handle, KEYX_ID, KEYX_USAGE, key);
}

namespace {

// One private-key operation with CKM_RSA_PKCS on the card's open session:
// C_SignInit/C_Sign or C_DecryptInit/C_Decrypt.
Rc privateOperation(const Key& key, bool signing, const unsigned char* data, size_t len, std::string& out) {
    out.clear();
    if (!key.handle) return NOT_FOUND;
    Handle& h = *key.handle;
    // Held from the init call to the last data call: the operation is state of the session, and
    // another thread's call in between would disturb it.
    Guard guard(h.mutex());
    CK_FUNCTION_LIST* fn = functions(h);
    if (!fn) return NOT_LOADED;
    if (!Access::sessionOpen(h)) return NO_SESSION;
    CK_SESSION_HANDLE session = Access::session(h);
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv =
        signing ? fn->C_SignInit(session, &mech, key.object) : fn->C_DecryptInit(session, &mech, key.object);
    if (rv != CKR_OK) return fromCkr(rv);
    auto operation = signing ? fn->C_Sign : fn->C_Decrypt;
    auto in = const_cast<CK_BYTE_PTR>(data);
    // The result never exceeds the modulus, so a buffer of that size mostly
    // saves the size query; a module that still wants more says so and the
    // operation stays active for the real call.
    CK_ULONG size = static_cast<CK_ULONG>(std::max(key.modulusBytes, 0));
    out.resize(size);
    rv = size ? operation(session, in, len, reinterpret_cast<CK_BYTE_PTR>(&out[0]), &size)
              : CKR_BUFFER_TOO_SMALL;
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // A decryption's size query may answer the modulus size; the real
        // length comes from the second call.
        size = 0;
        // A null output pointer asks only for the size and leaves the operation active, so no
        // second init is needed.
        rv = operation(session, in, len, nullptr, &size);
        if (rv != CKR_OK) {
            out.clear();
            return fromCkr(rv);
        }
        out.resize(size);
        rv = operation(session, in, len, reinterpret_cast<CK_BYTE_PTR>(&out[0]), &size);
    }
    if (rv != CKR_OK) {
        // The buffer was sized in advance, so it must be emptied or the caller would receive
        // filler bytes as a result.
        out.clear();
        return fromCkr(rv);
    }
    // Decrypting 20 bytes of plaintext with a 256-byte modulus reports size 20, and out shrinks
    // from 256 to 20. The minimum keeps a larger reported size from extending the string with
    // bytes the module never wrote.
    out.resize(std::min<size_t>(size, out.size()));
    return 0;
}

}  // namespace

// Expects the finished DigestInfo, not a bare hash, because the mechanism adds only the PKCS#1
// v1.5 padding. BasicSign does both steps.
Rc PrivateSign(const Key& key, const unsigned char* digestInfo, size_t len, std::string& out) {
    return privateOperation(key, true, digestInfo, len, out);
}

// The mechanism removes the PKCS#1 v1.5 padding, so out receives the plain data and may be shorter
// than the modulus.
Rc PrivateDecrypt(const Key& key, const unsigned char* data, size_t len, std::string& out) {
    return privateOperation(key, false, data, len, out);
}

// Hashes and encodes in the host, so that only the short DigestInfo goes to the card, whatever the
// length of data. sigLen is the room in sig on entry and the signature length on return; it is 0
// after every failure.
Rc BasicSign(Hash hashCode, const unsigned char* data, size_t len, const Key& key, unsigned char* sig,
             unsigned long& sigLen) {
    const unsigned long capacity = sigLen;
    sigLen = 0;
    const EVP_MD* md = hashForCode(hashCode);
    if (!md) return ALGORITHM_REFUSED;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    std::string info;
    if (!EVP_Digest(data, len, digest, &digestLen, md, nullptr) || !digestInfo(md, digest, digestLen, info)) {
        ERR_clear_error();
        return HOST_CRYPTO_FAILED;
    }
    std::string signature;
    Rc rc = PrivateSign(key, reinterpret_cast<const unsigned char*>(info.data()), info.size(), signature);
    if (rc) return rc;
    if (!sig || signature.size() > capacity) return BUFFER_TOO_SMALL;
    std::memcpy(sig, signature.data(), signature.size());
    sigLen = static_cast<unsigned long>(signature.size());
    return 0;
}

// Runs entirely in the host and needs neither handle nor session. For an RSA key OpenSSL's default
// is PKCS#1 v1.5 padding, which matches what BasicSign produces.
Rc BasicVerify(Hash hashCode, const unsigned char* data, size_t len, EVP_PKEY* publicKey,
               const unsigned char* sig, size_t sigLen) {
    const EVP_MD* md = hashForCode(hashCode);
    if (!md) return ALGORITHM_REFUSED;
    if (!publicKey) return NOT_FOUND;
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey) == 1
                 ? EVP_DigestVerify(ctx.get(), sig, sigLen, data, len)
                 : -1;
    ERR_clear_error();
    if (ok == 1) return 0;
    // Zero means that the check ran and the signature does not fit; negative values mean that the
    // check could not be carried out.
    return ok == 0 ? SIGNATURE_INVALID : HOST_CRYPTO_FAILED;
}

// Encrypts in the host in two steps, first the size and then the data. With RSA-2048 the output is
// 256 bytes and data may have at most 245, since the padding takes 11; longer data ends in
// HOST_CRYPTO_FAILED. outLen is the room on entry and stays 0 on failure.
Rc BasicAsymEncrypt(long algorithm, const unsigned char* data, size_t len, EVP_PKEY* publicKey,
                    unsigned char* out, unsigned long& outLen) {
    const unsigned long capacity = outLen;
    outLen = 0;
    if (algorithm != ASYM_RSA_PKCS1) return ALGORITHM_REFUSED;
    if (!publicKey) return NOT_FOUND;
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    size_t size = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, data, len) <= 0) {
        ERR_clear_error();
        return HOST_CRYPTO_FAILED;
    }
    // Checked before encrypting, because size is passed on as the room in out.
    if (!out || size > capacity) return BUFFER_TOO_SMALL;
    if (EVP_PKEY_encrypt(ctx.get(), out, &size, data, len) <= 0) {
        ERR_clear_error();
        return HOST_CRYPTO_FAILED;
    }
    outLen = static_cast<unsigned long>(size);
    return 0;
}

}  // namespace CardKit
