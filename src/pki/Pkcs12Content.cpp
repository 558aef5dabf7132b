/*
 * Takes a PKCS#12 file apart into safes and bags held in memory and builds it again under another
 * password. The constructor unpacks and decrypts the safes, and readBag turns their bags, nested
 * ones included, into Bag records while the highest iteration counts gather in _original.
 * followCertificates and nameKeyAndCertificate then change only those records, and encode() turns
 * them into DER through bagDer, with the counts that written() derives from _original. A
 * certificate new to the file can be named only after followCertificates has given it a bag.
 * Content that cannot be carried over ends in refuse(), which raises instead of returning.
 */
#include "pki/Pkcs12Content.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <new>

#include "base/Message.h"
#include "base/Owned.h"

namespace {

using P8Ptr = ossl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using SigPtr = ossl::Owned<X509_SIG, X509_SIG_free>;
using AttributePtr = ossl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using AlgorPtr = ossl::Owned<X509_ALGOR, X509_ALGOR_free>;
using Pkcs7Ptr = ossl::Owned<PKCS7, PKCS7_free>;
using Pbe2Ptr = ossl::Owned<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Ptr = ossl::Owned<PBKDF2PARAM, PBKDF2PARAM_free>;
using PbeParamPtr = ossl::Owned<PBEPARAM, PBEPARAM_free>;
// Frees the elements along with the stack; sk_PKCS7_free alone would leak every safe in it.
void freeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using SafesPtr = ossl::Owned<STACK_OF(PKCS7), freeSafes>;
using BagsPtr = ossl::Owned<STACK_OF(PKCS12_SAFEBAG), freeBags>;

// Real files nest no safe in a bag; a few levels are read, no more.
constexpr int kMaxNesting = 4;
// Salts of the new encryptions and the MAC (128 bits).
constexpr int kSaltLength = 16;

// The reason goes into the warning only; the raised error carries a general text. OpenSSL's error
// queue is emptied first, so the failed call leaves nothing there for later code on this thread.
// Being noreturn, it lets callers use a pointer right after testing it.
[[noreturn]] void refuse(const std::string& path, const char* why) {
    ERR_clear_error();
    Message::warning("PKCS12檔案無法完整改寫:%s, %s", path.c_str(), why);
    Message::raise("EM0031", "建立憑證失敗");
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OPENSSL_cleanse is used because a plain overwrite of memory that is about to be released may be
// optimized away. The empty check keeps &s[0] from being handed over when there is nothing to
// wipe.
void cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Wipes a text that may hold a key in clear when it goes, unless `keep`.
struct WipeOnExit {
    // Held by reference, so the guard must be declared after the text it wipes: locals are
    // destroyed in reverse order, and the text has to be still alive when the guard runs.
    std::string& text;
    bool keep = false;
    ~WipeOnExit() {
        if (!keep) cleanse(text);
    }
};

// An empty result means failure, a null object included: no valid DER element has zero bytes, so
// callers test empty() and need no separate error flag.
template <typename T>
std::string derOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    unsigned char* out = nullptr;
    const int length = object ? encode(object, &out) : -1;
    if (length <= 0 || !out) return std::string();
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return der;
}

// One DER element: `tag`, the definite length of `content`, `content`.
std::string element(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    // Below 128 the length is one byte. From there on, a first byte of 0x80 plus the number of
    // length bytes comes before the length itself: 300 bytes of content (0x012C) give 0x82 0x01
    // 0x2C.
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string length;
        // Takes the lowest byte first and inserts it at the front, which leaves the bytes in
        // big-endian order without leading zeros, as DER wants.
        for (size_t n = content.size(); n > 0; n >>= 8)
            length.insert(length.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    return out + content;
}

constexpr unsigned char kSequence = 0x30, kSet = 0x31, kOctets = 0x04, kExplicit0 = 0xA0;

// Takes the element of `der` at `offset` and moves past it: `whole` gets
// the element, `content` what it holds. False when there is none or it is
// not a definite-length element.
bool nextElement(const std::string& der, size_t& offset, std::string* whole, std::string* content) {
    if (offset >= der.size()) return false;
    const unsigned char* start = bytes(der) + offset;
    const unsigned char* p = start;
    long length = 0;
    int tag = 0, tagClass = 0;
    const int info = ASN1_get_object(&p, &length, &tag, &tagClass, static_cast<long>(der.size() - offset));
    // ASN1_get_object sets 0x80 on an error, which includes a length running past the bytes given
    // to it, and 0x01 for an indefinite length. Past this test the substr calls below stay within
    // `der`.
    if ((info & 0x80) || (info & 0x01)) return false;
    const size_t header = static_cast<size_t>(p - start);
    if (content) *content = der.substr(offset + header, static_cast<size_t>(length));
    if (whole) *whole = der.substr(offset, header + static_cast<size_t>(length));
    // Moves only on success, so calls sharing one offset walk through neighbouring elements. With
    // a 2-byte header and 5 bytes of content, an offset of 0 becomes 7.
    offset += header + static_cast<size_t>(length);
    return true;
}

std::string objectDer(int nid) { return derOf(OBJ_nid2obj(nid), i2d_ASN1_OBJECT); }

// The iteration count of a password-based encryption (PBES2 with PBKDF2, or
// the PKCS#12 and PKCS#5 v1.5 schemes); -1 for anything else.
long iterationsOf(const X509_ALGOR* algorithm) {
    // Callers need no check of their own for a missing algorithm: -1 falls under the lower bound
    // in noteIterations and is refused there.
    if (!algorithm) return -1;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        // PBES2 keeps its count one level down, in the parameters of its key derivation function,
        // so two structures are unpacked. Either comes back null when the parameter is missing or
        // is not the expected sequence.
        Pbe2Ptr pbe2(static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        if (!pbe2 || !pbe2->keyfunc || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return -1;
        Pbkdf2Ptr kdf(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
        return kdf && kdf->iter ? ASN1_INTEGER_get(kdf->iter) : -1;
    }
    // Asks OpenSSL whether the identifier is a password-based scheme at all before its parameters
    // are read as a PBEPARAM; the parameters of another algorithm could happen to parse as one.
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return -1;
    PbeParamPtr pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    return pbe && pbe->iter ? ASN1_INTEGER_get(pbe->iter) : -1;
}

// The password as OpenSSL took it when it opened the file: an empty one is
// either no password at all or the empty text, told apart by the MAC.
struct Secret {
    const char* text = nullptr;
    int length = 0;
};

// PKCS#12 key derivation gives different keys for a null password and an empty one, so the choice
// made here decides whether the safes and keys decrypt. An empty password stays null when the file
// has no MAC or its MAC verifies with null; otherwise it becomes "". The result points into
// `password`, which must outlive it.
Secret passwordOf(const PKCS12& p12, const std::string& password) {
    Secret secret;
    if (!password.empty()) {
        secret.text = password.c_str();
        secret.length = static_cast<int>(password.size());
    } else if (PKCS12_mac_present(&p12) && PKCS12_verify_mac(const_cast<PKCS12*>(&p12), nullptr, 0) != 1) {
        secret.text = "";
    }
    // Verifying with the wrong one of the two forms is an expected failure and must not linger in
    // the error queue.
    ERR_clear_error();
    return secret;
}

}  // namespace

// `kind` decides which fields count; type and attributes are written for every kind. A certificate
// bag is COPIED: its `value` is what gets written, while `certificate` serves only for comparing,
// so changing that one would not change the file.
struct Pkcs12Content::Bag {
    enum Kind {
        COPIED,      // written back as it was (certificates, CRLs)
        KEY,         // a private key: encrypted anew
        SECRET_KEY,  // a secret bag holding an encrypted PKCS#8 key: encrypted anew
        NESTED,      // a bag of bags
    };
    Kind kind = COPIED;
    std::string type;             // the bag type (an OBJECT IDENTIFIER element)
    std::string value;            // COPIED: the bag's value element as it was
    P8Ptr key;                    // KEY, SECRET_KEY: the key, decrypted
    std::string secretType;       // SECRET_KEY: the secret's type identifier element
    bool secretInOctets = false;  // SECRET_KEY: its value wrapped in an OCTET STRING
    std::vector<Bag> children;    // NESTED
    std::vector<AttributePtr> attributes;
    ossl::X509Ptr certificate;  // an X.509 certificate bag's certificate
    bool dropped = false;       // a certificate the file no longer holds
};

// `encrypted` records how the safe was stored and selects the same form in encode(). Keys in an
// unencrypted safe are still protected, since bagDer encrypts each key by itself.
struct Pkcs12Content::Safe {
    bool encrypted = false;
    std::vector<Bag> bags;
};

namespace {

// What the reading functions pass down through nested bags. `strength` is a reference, so counts
// found at any depth reach the caller's total; `path` is one too and must outlive the reading.
struct Reading {
    const std::string& path;
    Secret password;
    Pkcs12Content::Strength& strength;
};

// Keeps the highest count seen: keys with 2048 and 100000 iterations leave 100000, which all keys
// then get on writing. The upper bound matters because encode() narrows the count to int for
// OpenSSL.
void noteIterations(long& highest, const X509_ALGOR* algorithm, const Reading& r) {
    const long count = iterationsOf(algorithm);
    if (count < 1) refuse(r.path, "an encryption other than PBKDF2 or PKCS#12 PBE");
    if (count > INT_MAX) refuse(r.path, "an iteration count beyond what can be written");
    highest = std::max(highest, count);
}

// Fills in how the secret was wrapped and its type identifier, which bagDer needs to rebuild the
// same structure; the key itself is returned. The count is noted before decrypting, so an
// unsupported scheme is refused as such and not as a wrong password.
P8Ptr decryptedSecret(const PKCS12_SAFEBAG* bag, Pkcs12Content::Bag& out, const Reading& r) {
    const ASN1_TYPE* value = PKCS12_SAFEBAG_get0_bag_obj(bag);
    // Java keeps a secret key as an encrypted PKCS#8 structure in the bag's
    // value, some programs wrap it in an OCTET STRING.
    const ASN1_STRING* holder = nullptr;
    if (value && value->type == V_ASN1_SEQUENCE) {
        // For a SEQUENCE, OpenSSL keeps the whole encoding here, tag and length included; for an
        // OCTET STRING only what is inside. Both therefore start with the encrypted key structure,
        // and one d2i call reads either.
        holder = value->value.sequence;
    } else if (value && value->type == V_ASN1_OCTET_STRING) {
        holder = value->value.octet_string;
        out.secretInOctets = true;
    }
    if (!holder) refuse(r.path, "a secret bag whose value is not an encrypted key");
    const unsigned char* p = ASN1_STRING_get0_data(holder);
    SigPtr sig(d2i_X509_SIG(nullptr, &p, ASN1_STRING_length(holder)));
    if (!sig) refuse(r.path, "a secret bag whose value is not an encrypted key");
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    noteIterations(r.strength.keys, algorithm, r);
    P8Ptr key(PKCS8_decrypt(sig.get(), r.password.text, r.password.length));
    if (!key) refuse(r.path, "a secret key the password does not decrypt");
    out.secretType = derOf(PKCS12_SAFEBAG_get0_bag_type(bag), i2d_ASN1_OBJECT);
    return key;
}

// `depth` is 0 for a bag lying directly in a safe and grows by one per nested safe. The bag passed
// in stays the caller's: everything kept is copied, duplicated or decrypted into the result.
Pkcs12Content::Bag readBag(const PKCS12_SAFEBAG* bag, const Reading& r, int depth) {
    Pkcs12Content::Bag out;
    // A key bag holds its key in clear, and so does the encoding of any bag
    // around it.
    std::string der = derOf(bag, i2d_PKCS12_SAFEBAG), sequence;
    // These guards also run when refuse() raises halfway, so a clear key does not stay behind in
    // any of the three texts.
    WipeOnExit wipeDer{der}, wipeSequence{sequence}, wipeValue{out.value};
    size_t offset = 0, inner = 0;
    // A bag is a sequence of its type, its value under an explicit [0] tag and optional
    // attributes. The type is kept as a whole element, but the value without its [0], because
    // bagDer puts that tag on again. The shared `inner` offset makes the order of the two calls
    // matter.
    if (!nextElement(der, offset, nullptr, &sequence) || !nextElement(sequence, inner, &out.type, nullptr) ||
        !nextElement(sequence, inner, nullptr, &out.value))
        refuse(r.path, "a bag that cannot be encoded");
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
    // A bag without attributes yields a null stack, whose count is -1, so the loop does not run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        AttributePtr copy(X509_ATTRIBUTE_dup(sk_X509_ATTRIBUTE_value(attributes, i)));
        if (!copy) throw std::bad_alloc();
        out.attributes.push_back(std::move(copy));
    }

    switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: {
            // A key nobody encrypted: it gets the same protection as the others.
            const unsigned char* p = bytes(out.value);
            out.key.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(out.value.size())));
            if (!out.key) refuse(r.path, "a key bag that cannot be read");
            out.kind = Pkcs12Content::Bag::KEY;
            break;
        }
        case NID_pkcs8ShroudedKeyBag: {
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            noteIterations(r.strength.keys, algorithm, r);
            out.key.reset(PKCS12_decrypt_skey(bag, r.password.text, r.password.length));
            if (!out.key) refuse(r.path, "a key the password does not decrypt");
            out.kind = Pkcs12Content::Bag::KEY;
            break;
        }
        case NID_certBag:
            // A certificate of another type keeps `certificate` null, so followCertificates
            // neither matches nor drops it and it is written back as it was.
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                out.certificate.reset(PKCS12_SAFEBAG_get1_cert(bag));
                if (!out.certificate) refuse(r.path, "a certificate that cannot be read");
            }
            break;
        case NID_crlBag:
            break;
        case NID_secretBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_pkcs8ShroudedKeyBag)
                refuse(r.path, "a secret bag of a kind this service cannot carry over");
            out.key = decryptedSecret(bag, out, r);
            out.kind = Pkcs12Content::Bag::SECRET_KEY;
            break;
        case NID_safeContentsBag: {
            // Nested safes are accepted at depths 0 to 3 and refused at 4, which bounds the
            // recursion for a file built with endless nesting.
            if (depth >= kMaxNesting) refuse(r.path, "safes nested too deep");
            const STACK_OF(PKCS12_SAFEBAG)* children = PKCS12_SAFEBAG_get0_safes(bag);
            for (int i = 0; i < sk_PKCS12_SAFEBAG_num(children); ++i)
                out.children.push_back(readBag(sk_PKCS12_SAFEBAG_value(children, i), r, depth + 1));
            out.kind = Pkcs12Content::Bag::NESTED;
            break;
        }
        default:
            refuse(r.path, "a bag of an unknown kind");
    }
    // Only copied bags keep their encoding.
    if (out.kind != Pkcs12Content::Bag::COPIED) cleanse(out.value);
    // From here on the value belongs to the result. `out` may be the very object the caller
    // receives, so wiping on exit would empty a copied bag that has just been read.
    wipeValue.keep = true;
    return out;
}

// A key encrypted under `password` with PBES2: PBKDF2 with HMAC-SHA-256,
// AES-256-CBC.
SigPtr encryptedKey(PKCS8_PRIV_KEY_INFO* key, const std::string& password, int iterations) {
    // With no salt and no IV given, OpenSSL draws random ones. Each key thus gets its own, and
    // encoding the same content twice gives different bytes.
    AlgorPtr pbe(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), iterations, nullptr, kSaltLength, nullptr,
                                      NID_hmacWithSHA256, nullptr));
    if (!pbe) return nullptr;
    SigPtr sig(PKCS8_set0_pbe_ex(password.c_str(), static_cast<int>(password.size()), key, pbe.get(), nullptr,
                                 nullptr));
    if (sig) pbe.release();  // the encrypted key owns it now
    return sig;
}

// A safe of `bags` encrypted under `password` as encryptedKey does.
Pkcs7Ptr encryptedSafe(STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password, int iterations) {
    AlgorPtr pbe(PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), iterations, nullptr, kSaltLength, nullptr,
                                      NID_hmacWithSHA256, nullptr));
    Pkcs7Ptr safe(PKCS7_new());
    if (!pbe || !safe || PKCS7_set_type(safe.get(), NID_pkcs7_encrypted) != 1) return nullptr;
    PKCS7_ENC_CONTENT* content = safe->d.encrypted->enc_data;
    // The 1 asks OpenSSL to wipe the clear encoding of the bags once it is encrypted. This runs
    // before the safe is touched, so a failure leaves `safe` and `pbe` with their owners.
    ASN1_OCTET_STRING* data =
        PKCS12_item_i2d_encrypt_ex(pbe.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password.c_str(),
                                   static_cast<int>(password.size()), bags, 1, nullptr, nullptr);
    if (!data) return nullptr;
    // PKCS7_set_type has already filled in an algorithm, which must be freed before its place is
    // taken or it would leak. release() hands `pbe` over, so it is freed once, with the safe.
    X509_ALGOR_free(content->algorithm);
    content->algorithm = pbe.release();
    ASN1_OCTET_STRING_free(content->enc_data);
    content->enc_data = data;
    return safe;
}

// `counts` holds the result of written(), already raised to the minimum, so the functions using it
// apply no limits themselves.
struct Writing {
    const std::string& password;
    Pkcs12Content::Strength counts;
};

// The DER of one bag as it is to be written; empty when it is dropped.
std::string bagDer(const Pkcs12Content::Bag& bag, const Writing& w) {
    // Dropped and failed bags both come out empty, so callers have to test `dropped` first and may
    // then take an empty result as an error.
    if (bag.dropped) return std::string();
    std::string type = bag.type, value;
    switch (bag.kind) {
        case Pkcs12Content::Bag::COPIED:
            value = bag.value;
            break;
        case Pkcs12Content::Bag::KEY:
        case Pkcs12Content::Bag::SECRET_KEY: {
            SigPtr sig = encryptedKey(bag.key.get(), w.password, static_cast<int>(w.counts.keys));
            const std::string encrypted = derOf(sig.get(), i2d_X509_SIG);
            if (encrypted.empty()) return std::string();
            if (bag.kind == Pkcs12Content::Bag::KEY) {
                // A key that lay in a clear key bag changes its bag type here, since its value is
                // now an encrypted key; for one that was shrouded before, the type stays the same.
                type = objectDer(NID_pkcs8ShroudedKeyBag);
                value = encrypted;
            } else {
                // Rebuilds the secret bag as it was read: its type identifier, then the key under
                // an explicit [0], inside an OCTET STRING only when the file had one, so the
                // program that wrote it finds the layout it expects.
                value =
                    element(kSequence, bag.secretType + element(kExplicit0, bag.secretInOctets
                                                                                ? element(kOctets, encrypted)
                                                                                : encrypted));
            }
            break;
        }
        case Pkcs12Content::Bag::NESTED: {
            std::string children;
            for (const Pkcs12Content::Bag& child : bag.children) {
                if (child.dropped) continue;
                const std::string one = bagDer(child, w);
                // One child that cannot be encoded fails the whole bag; skipping it would silently
                // lose a key or certificate.
                if (one.empty()) return std::string();
                children += one;
            }
            // When all children were dropped this is an empty sequence (0x30 0x00), not an empty
            // text, so the nested bag passes the check below and is still written.
            value = element(kSequence, children);
            break;
        }
    }
    if (type.empty() || value.empty()) return std::string();
    std::string attributes;
    for (const AttributePtr& attribute : bag.attributes) {
        const std::string one = derOf(attribute.get(), i2d_X509_ATTRIBUTE);
        if (one.empty()) return std::string();
        attributes += one;
    }
    // The attribute set is optional and is left out altogether when the bag has none.
    return element(kSequence,
                   type + element(kExplicit0, value) + (attributes.empty() ? "" : element(kSet, attributes)));
}

// Every bag of `bags` and of the bags nested in them, depth first.
void eachBag(std::vector<Pkcs12Content::Bag>& bags, const std::function<void(Pkcs12Content::Bag&)>& visit) {
    for (Pkcs12Content::Bag& bag : bags) {
        visit(bag);
        eachBag(bag.children, visit);
    }
}

bool isFriendlyName(const X509_ATTRIBUTE* attribute) {
    return OBJ_obj2nid(X509_ATTRIBUTE_get0_object(const_cast<X509_ATTRIBUTE*>(attribute))) ==
           NID_friendlyName;
}

void giveName(Pkcs12Content::Bag& bag, const std::string& name, bool replace) {
    auto& attributes = bag.attributes;
    const bool named = std::any_of(attributes.begin(), attributes.end(),
                                   [](const AttributePtr& a) { return isFriendlyName(a.get()); });
    if (named && !replace) return;
    // Made before the old names are removed, so a failure here leaves the bag with the names it
    // had.
    AttributePtr attribute(X509_ATTRIBUTE_create_by_NID(nullptr, NID_friendlyName, MBSTRING_UTF8, bytes(name),
                                                        static_cast<int>(name.size())));
    if (!attribute) throw std::bad_alloc();
    // Removes every friendlyName, not just the first, so the bag ends up with exactly one.
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [](const AttributePtr& a) { return isFriendlyName(a.get()); }),
                     attributes.end());
    attributes.push_back(std::move(attribute));
}

}  // namespace

Pkcs12Content::Pkcs12Content(const PKCS12& p12, const std::string& password, const std::string& path)
    : _path(path) {
    // `reading` refers to _path and _original directly, so the counts noted while bags are read
    // land in the object being built.
    Reading reading{_path, passwordOf(p12, password), _original};
    if (PKCS12_mac_present(&p12)) {
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, &p12);
        // An absent count means one.
        _original.mac = iterations ? ASN1_INTEGER_get(iterations) : 1;
        // The upper bound is needed because encode() passes this count to OpenSSL as an int.
        if (_original.mac < 1 || _original.mac > INT_MAX) refuse(_path, "a MAC iteration count out of range");
    }
    SafesPtr safes(PKCS12_unpack_authsafes(&p12));
    if (!safes) refuse(_path, "safes that cannot be read");
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        Safe content;
        BagsPtr bags;
        switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                content.encrypted = true;
                // Safes and keys are counted apart: a key inside an encrypted safe adds its own
                // count to `keys`, while the safe's goes to `safes`.
                noteIterations(_original.safes, safe->d.encrypted->enc_data->algorithm, reading);
                bags.reset(PKCS12_unpack_p7encdata(safe, reading.password.text, reading.password.length));
                break;
            default:
                refuse(_path, "a safe that is not protected by the password");
        }
        if (!bags) refuse(_path, "a safe that cannot be read");
        for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b)
            content.bags.push_back(readBag(sk_PKCS12_SAFEBAG_value(bags.get(), b), reading, 0));
        _safes.push_back(std::move(content));
    }
    ERR_clear_error();
}

// Defaulted here and not in the header, where Safe is only declared: destroying the vector needs
// the complete type.
Pkcs12Content::~Pkcs12Content() = default;

// A count of 0, for a kind the file lacked, also becomes the default. That matters when
// followCertificates adds the first encrypted safe or when a file without a MAC gets one.
Pkcs12Content::Strength Pkcs12Content::written() const {
    Strength counts;
    counts.keys = std::max<long>(DEFAULT_ITERATIONS, _original.keys);
    counts.safes = std::max<long>(DEFAULT_ITERATIONS, _original.safes);
    counts.mac = std::max<long>(DEFAULT_ITERATIONS, _original.mac);
    return counts;
}

// Matching is one to one: when the file holds a certificate in two bags and it is wanted once, the
// first bag stays and the second is dropped. Bags are only marked, not erased, and the marks are
// set afresh on each call, so a later call can bring a dropped certificate back.
void Pkcs12Content::followCertificates(X509* certificate, STACK_OF(X509) * others) {
    std::vector<X509*> wanted;
    if (certificate) wanted.push_back(certificate);
    for (int i = 0; i < sk_X509_num(others); ++i)
        if (X509* other = sk_X509_value(others, i)) wanted.push_back(other);
    std::vector<bool> matched(wanted.size(), false);
    // The number of safes stands for "no certificate bag found", as no index can equal it.
    size_t lastSafe = _safes.size();
    for (size_t s = 0; s < _safes.size(); ++s) {
        eachBag(_safes[s].bags, [&](Bag& bag) {
            if (!bag.certificate) return;
            // Set for dropped certificates too, so a replacement goes where the old one was. With
            // certificates in safes 0 and 2, new ones go into safe 2, at its top level.
            lastSafe = s;
            bag.dropped = true;
            for (size_t i = 0; i < wanted.size(); ++i) {
                if (!matched[i] && X509_cmp(wanted[i], bag.certificate.get()) == 0) {
                    matched[i] = true;
                    bag.dropped = false;
                    break;
                }
            }
        });
    }
    // Certificates the file did not hold go where its certificates are
    // (a new encrypted safe when it has none), named as PKCS12_create names
    // them: by their alias and key id.
    Strength unused;
    // The bags read below hold certificates only, so no password is needed, and the file's own
    // counts stay untouched.
    const Reading reading{_path, Secret(), unused};
    std::vector<Bag> added;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (matched[i]) continue;
        STACK_OF(PKCS12_SAFEBAG)* made = nullptr;
        const bool ok = PKCS12_add_cert(&made, wanted[i]) != nullptr;
        // Takes the stack before `ok` is tested, so it is freed when refuse() raises as well.
        BagsPtr owner(made);
        if (!ok) refuse(_path, "a certificate that cannot be put in a bag");
        // Going through readBag gives the new bag the same form as those from the file. New bags
        // are collected apart, so a refusal here puts none of them into a safe.
        added.push_back(readBag(sk_PKCS12_SAFEBAG_value(made, 0), reading, 0));
    }
    if (added.empty()) return;
    if (lastSafe == _safes.size()) {
        _safes.emplace_back();
        _safes.back().encrypted = true;
        lastSafe = _safes.size() - 1;
    }
    for (Bag& bag : added) _safes[lastSafe].bags.push_back(std::move(bag));
}

void Pkcs12Content::nameKeyAndCertificate(EVP_PKEY* key, X509* certificate, const std::string& name,
                                          bool replace) {
    // These point into the safes' vectors. They stay valid because no bag is added or removed
    // before giveName uses them, and giveName touches only a bag's attributes.
    Bag* keyBag = nullptr;
    Bag* certificateBag = nullptr;
    for (Safe& safe : _safes) {
        eachBag(safe.bags, [&](Bag& bag) {
            if (!keyBag && key && bag.kind == Bag::KEY) {
                ossl::PkeyPtr held(EVP_PKCS82PKEY(bag.key.get()));
                // EVP_PKEY_eq returns 0 for different keys and negative values for keys it cannot
                // compare, so only 1 is a match. A key OpenSSL cannot load is passed over, and the
                // errors this leaves are cleared after the search.
                if (held && EVP_PKEY_eq(held.get(), key) == 1) keyBag = &bag;
            }
            // A dropped bag is skipped, since a name given to it would never be written while a
            // later bag with the same certificate went without.
            if (!certificateBag && certificate && bag.certificate && !bag.dropped &&
                X509_cmp(bag.certificate.get(), certificate) == 0)
                certificateBag = &bag;
        });
    }
    ERR_clear_error();
    if (keyBag) giveName(*keyBag, name, replace);
    if (certificateBag) giveName(*certificateBag, name, replace);
}

std::string Pkcs12Content::encode(const std::string& password) const {
    const Writing writing{password, written()};
    SafesPtr safes(sk_PKCS7_new_null());
    if (!safes) throw std::bad_alloc();
    for (const Safe& safe : _safes) {
        std::string contents;
        // Tells a safe emptied by removals from one that had no bags in the file to begin with;
        // the latter is still written.
        bool any = false;
        for (const Bag& bag : safe.bags) {
            if (bag.dropped) continue;
            const std::string der = bagDer(bag, writing);
            if (der.empty()) refuse(_path, "a bag that cannot be encoded");
            contents += der;
            any = true;
        }
        // A safe whose every certificate was removed is left out.
        if (!any && !safe.bags.empty()) continue;
        const std::string sequence = element(kSequence, contents);
        const unsigned char* p = bytes(sequence);
        // The packing functions take a stack of bags, so the assembled DER is parsed back into
        // one; this also catches an encoding OpenSSL would not read.
        BagsPtr bags(reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            ASN1_item_d2i(nullptr, &p, static_cast<long>(sequence.size()), ASN1_ITEM_rptr(PKCS12_SAFEBAGS))));
        if (!bags) refuse(_path, "bags that cannot be encoded");
        Pkcs7Ptr packed = safe.encrypted
                              ? encryptedSafe(bags.get(), password, static_cast<int>(writing.counts.safes))
                              : Pkcs7Ptr(PKCS12_pack_p7data(bags.get()));
        // A successful push makes the stack the owner, and only then is `packed` released.
        // Releasing it earlier would leak the safe on failure, and not releasing it would free it
        // twice.
        if (!packed || sk_PKCS7_push(safes.get(), packed.get()) <= 0)
            refuse(_path, "a safe that cannot be built");
        packed.release();
    }
    ossl::Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    // Comes last because the MAC covers all the safes. It is made even for a file that had none,
    // with a random salt, since none is passed.
    if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), static_cast<int>(password.size()), nullptr,
                               kSaltLength, static_cast<int>(writing.counts.mac), EVP_sha256()) != 1)
        refuse(_path, "a MAC that cannot be made");
    const std::string der = derOf(p12.get(), i2d_PKCS12);
    if (der.empty()) refuse(_path, "a file that cannot be encoded");
    ERR_clear_error();
    return der;
}
