/*
 * Does one request's certificate and key work on one reader and one card. readCard binds the
 * session to them and takes the certificates from CardCache, or from the card when none are kept;
 * the constructors then move the result into the object. Private-key work logs in first and then
 * looks for the key that belongs to the certificate handed out; when the card's key has changed,
 * readAgain reads the certificates anew and adopt replaces everything derived from them. sign,
 * decrypt and digest append to their output and return the number of bytes added, or 0 on failure.
 */
#include "card/CardKeys.h"

#include <openssl/err.h>

#include <optional>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "card/CardAccess.h"
#include "card/CardError.h"
#include "card/CardKey.h"
#include "card/CardKit.h"
#include "card/CardSession.h"

// Gathers what a CardKeys needs before its base class is built, since X509Parser already takes the
// signature certificate. adopt() uses it again to swap in a new set.
struct CardKeys::CardContents {
    int slot = -1;
    ReaderList::Record reader;
    CardCache::ContentsPtr kept;
    // True when the certificates came from the card during this request and not from the cache;
    // confirm() then has nothing to check.
    bool readHere = false;
    ossl::X509Ptr signCert;
    ossl::X509Ptr keyxCert;
    ossl::StorePtr certStore;
    ossl::X509StackPtr certList;

    // The certificates of `kept` as this object holds them.
    void take(CardCache::ContentsPtr contents) {
        kept = std::move(contents);
        signCert = ossl::share(kept->signCert.get());
        keyxCert = ossl::share(kept->keyxCert.get());
        certList.reset(sk_X509_new_null());
        certStore.reset(X509_STORE_new());
        if (!certList || !certStore) throw std::bad_alloc();
        for (const auto& object : kept->certs) {
            ossl::X509Ptr cert = ossl::share(object.second.get());
            // The store takes a reference of its own, while the stack takes over the pointer it is
            // given. So the local handle lets go only when the push succeeded, and otherwise frees
            // its reference itself.
            X509_STORE_add_cert(certStore.get(), cert.get());
            if (sk_X509_push(certList.get(), cert.get()) > 0) cert.release();
        }
        if (signCert) X509_STORE_add_cert(certStore.get(), signCert.get());
        if (keyxCert) X509_STORE_add_cert(certStore.get(), keyxCert.get());
        // Leaves no error of the additions in the queue for a later OpenSSL call to report.
        ERR_clear_error();
    }
};

namespace {

constexpr size_t SIGNATURE_BUFFER = 10240;
// Room beyond the data's own size: 100 bytes of data get a buffer of 4196, well above the 256
// bytes a 2048-bit RSA key produces.
constexpr size_t CIPHER_MARGIN = 4096;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The OpenSSL NID of a certificate's signature algorithm; 0 without one.
int signatureNid(X509* cert) { return cert ? X509_get_signature_nid(cert) : 0; }

// The kit's code for the hash of a certificate signature algorithm; none
// for an algorithm the card does not sign with.
std::optional<CardKit::Hash> kitHashOfNid(int nid) {
    // Any other algorithm, such as SHA-384 with RSA, gives no kit code: sign() then returns 0 and
    // verify() on an open session counts it as refused.
    if (nid == NID_sha1WithRSAEncryption) return CardKit::Hash::SHA1;
    if (nid == NID_sha256WithRSAEncryption) return CardKit::Hash::SHA256;
    return std::nullopt;
}

}  // namespace

// Raises EM0066 without a reader record, and the card-gone error when the record has no serial
// number, which means an empty reader.
CardKeys::CardContents CardKeys::readCard(ReaderList::Record reader, int slot, CardSession& session) {
    CardContents card;
    if (!reader) Message::raise("EM0066", "找不到讀卡機設備");
    card.reader = std::move(reader);
    if (card.reader->serial.empty()) {
        CardError::raiseCardGone();
    }
    card.slot = slot;
    // Every later session of this request opens on this reader and this card.
    const CardKit::CardId id = card.reader->card();
    // Binding comes before the cache lookup because a hit opens no session here; a later login or
    // open must still land on this reader and this card.
    session.access().bindSlot(card.reader->slotId);
    session.access().bindCard(id);

    CardKit::Handle& kit = session.kit();
    const std::string module = kit.path();

    // The reader list of this request has just named the card in the reader:
    // when its certificates are kept, the card need not be asked.
    CardCache::ContentsPtr kept = CardCache::find(module, card.reader->slotId, id);
    if (!kept) {
        const CardKit::Rc opened = session.open();
        Message::info("登入MOICA, 讀取憑證與KEY, %d, %x, %x", slot, 0u, static_cast<unsigned>(opened));
        // Taken out or swapped since the reader list was read: the request's
        // card is gone.
        const CardError::Login state = CardError::ofLogin(opened);
        // A session that is already open is accepted for reading, but what is read over it does
        // not go into the cache below.
        if (state != CardError::Login::OK && state != CardError::Login::SESSION_EXISTS) {
            CardCache::drop(module, card.reader->slotId);
            CardError::raiseCardGone();
        }
        std::vector<CardKit::CertObject> objects;
        // A failed read does not raise: this request goes on with the objects it was given, and
        // `rc` only decides whether they are kept for others.
        const CardKit::Rc rc = CardKit::ReadCertificates(kit, objects);
        kept = CardCache::Contents::make(id, std::move(objects));
        card.readHere = true;
        // Only a whole read from a session of our own on that card is kept.
        if (rc == 0 && opened == 0) CardCache::keep(module, card.reader->slotId, kept);
    }
    card.take(std::move(kept));
    return card;
}

namespace {

ReaderList::Record readerAt(int slot, CardSession& session) {
    ReaderList::ListPtr list = ReaderList::current();
    // The list is refreshed only when it is empty; otherwise the position refers to the list as
    // last read.
    if (list->empty()) list = ReaderList::refresh(session.access());
    // With two readers, positions 0 and 1 are valid; -1 or 2 gives null, which readCard reports as
    // EM0066.
    if (slot < 0 || static_cast<size_t>(slot) >= list->size()) return nullptr;
    return (*list)[static_cast<size_t>(slot)];
}

}  // namespace

// `slot` is a position in the reader list, not the module's slot identifier, which comes from the
// record found there.
CardKeys::CardKeys(int slot, CardSession& session)
    : CardKeys(readCard(readerAt(slot, session), slot, session), session) {}

CardKeys::CardKeys(ReaderList::Record reader, int slot, CardSession& session)
    : CardKeys(readCard(std::move(reader), slot, session), session) {}

// The certificate pointer handed to the description stays valid: moving the
// owning handle into the member does not move the certificate.
CardKeys::CardKeys(CardContents card, CardSession& session)
    : X509Parser(card.signCert.get(), card.reader->cardType),
      _signCert(std::move(card.signCert)),
      _keyxCert(std::move(card.keyxCert)),
      _reader(std::move(card.reader)),
      _slot(card.slot),
      _certStore(std::move(card.certStore)),
      _certList(std::move(card.certList)),
      _contents(std::move(card.kept)),
      _readHere(card.readHere),
      _session(session) {}

CardKeys::~CardKeys() = default;

// Replaces the certificates and all that is derived from them in one go, so that no member still
// describes the old set.
void CardKeys::adopt(CardCache::ContentsPtr contents) {
    CardContents card;
    card.take(std::move(contents));
    _signCert = std::move(card.signCert);
    _keyxCert = std::move(card.keyxCert);
    _certStore = std::move(card.certStore);
    _certList = std::move(card.certList);
    _contents = std::move(card.kept);
    // These were extracted from the old certificates and are filled only when empty, so without
    // the reset the getters would go on returning the old keys. Pointers the getters gave out
    // earlier must not be used after this.
    _signPublicKey.reset();
    _keyxPublicKey.reset();
    // The description is the new signature certificate's.
    static_cast<X509Parser&>(*this) = X509Parser(_signCert.get(), _reader->cardType);
}

// Reads over the session that is already open; the callers have opened it or logged in before.
void CardKeys::readAgain() {
    CardKit::Handle& kit = _session.kit();
    const std::string module = kit.path();
    Message::info("卡片憑證與金鑰不符, 重新讀取憑證, %d", _slot);
    // Dropped before the read, so that the outdated set is gone from the cache even when the read
    // fails.
    CardCache::drop(module, _reader->slotId);
    std::vector<CardKit::CertObject> objects;
    const CardKit::Rc rc = CardKit::ReadCertificates(kit, objects);
    // The card's identity is carried over: the card is the same one, only its certificates and
    // keys have changed.
    CardCache::ContentsPtr contents = CardCache::Contents::make(_contents->card, std::move(objects));
    if (rc == 0) CardCache::keep(module, _reader->slotId, contents);
    adopt(std::move(contents));
    // _readHere makes a later confirm() return at once, and _readAgain limits privateKey() to one
    // such read per object.
    _readHere = true;
    _readAgain = true;
}

// Compares addresses, not contents: `cert` must be the very object held in the kept set, and an
// equal copy is not found.
bool CardKeys::idOf(X509* cert, std::string& id) const {
    for (const auto& object : _contents->certs) {
        if (object.second.get() == cert) {
            id = object.first;
            return true;
        }
    }
    return false;
}

// Checks that certificates taken from the cache still belong to the card's keys. `pairs` is a bit
// mask, so both pairs can be asked for in one call.
void CardKeys::confirm(int pairs) {
    if (_readHere) return;
    // Opened without a PIN, so this check spends no PIN try.
    const CardError::Login state = CardError::ofLogin(_session.open());
    if (state != CardError::Login::OK && state != CardError::Login::SESSION_EXISTS) {
        CardCache::drop(_session.kit().path(), _reader->slotId);
        CardError::raiseCardGone();
    }
    for (const Pair pair : {SIGNATURE_PAIR, ENCIPHERMENT_PAIR}) {
        if (!(pairs & pair)) continue;
        X509* cert = pair == SIGNATURE_PAIR ? _signCert.get() : _keyxCert.get();
        std::string id;
        // A pair without a certificate, or whose certificate has no known id, is passed over and
        // not treated as a change.
        if (!cert || !idOf(cert, id)) continue;
        // Only KEY_CHANGED causes a new read; other results leave the certificates as they are.
        // One read renews both pairs, so the loop ends there.
        if (CardKit::ConfirmPair(_session.kit(), id, cert) == CardKit::KEY_CHANGED) {
            readAgain();
            return;
        }
    }
}

// Expects a session that is already logged in. May replace this object's certificates on the way,
// so a certificate that is to go with the key must be taken after this call.
CardKit::KeyPtr CardKeys::privateKey(bool signature) {
    CardKit::KeyPtr key;
    CardKit::Rc rc = findKey(signature, key);
    if (rc == CardKit::KEY_CHANGED && !_readAgain) {
        readAgain();
        // The second search uses the new certificate and the new key ids, since findKey reads both
        // from the members.
        rc = findKey(signature, key);
    }
    Message::debug("讀取MOICA中憑證getSignPrivateKey, %d,%x", _slot, static_cast<unsigned>(rc));
    // The move is needed because a conditional expression is not moved from implicitly, and the
    // key handle has a single owner.
    return rc == 0 ? std::move(key) : nullptr;
}

CardKit::Rc CardKeys::findKey(bool signature, CardKit::KeyPtr& key) const {
    // The key must be the private half of the certificate this object hands
    // out, which is then its public half. The ids the card's certificates
    // name are searched for it, one search each; only when none has it is
    // the card asked what else it holds under them (a renewal).
    X509* cert = signature ? _signCert.get() : _keyxCert.get();
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert) : nullptr;
    const std::vector<std::string>& ids = signature ? _contents->signKeyIds : _contents->keyxKeyIds;
    CardKit::Rc rc = CardKit::NOT_FOUND;
    // For ids "SIGN" and "A1" the order is SIGN, A1 for an exact match, then SIGN, A1 again
    // without that demand. Without a public key there is nothing to match, so the first pass
    // already searches by id alone and the second would only repeat it.
    for (const bool matchOnly : {true, false}) {
        if (!matchOnly && !publicKey) break;
        for (const std::string& id : ids) {
            rc = CardKit::FindPrivateKey(_session.kit(), id, publicKey, key, matchOnly && publicKey);
            // Only NOT_FOUND moves on to the next id. Success, a changed key or a card failure
            // ends the search and goes to the caller.
            if (rc != CardKit::NOT_FOUND) return rc;
        }
    }
    return rc;
}

// Every NID but SHA-1 with RSA gives "SHA256", including 0, which stands for no certificate.
std::string CardKeys::hashNameOfNid(int nid) {
    const char* name = nid == NID_sha1WithRSAEncryption ? "SHA1" : "SHA256";
    Message::debug("回應DIGEST %d:%s", nid, name);
    return name;
}

// An explicit hash code wins, then the NID the caller gave, then the certificate's signature
// algorithm. SHA512 asked for gives {SHA512, false, 0}; the certificate's own, on a SHA-256 with
// RSA certificate, gives {SHA256, true, its NID}.
CardKeys::ResolvedHash CardKeys::resolve(const HashChoice& hash, X509* cert) {
    if (hash.code != CardKit::Hash::CERTIFICATES_OWN) return {hash.code, false, 0};
    const int nid = hash.nid ? *hash.nid : signatureNid(cert);
    return {kitHashOfNid(nid), true, nid};
}

std::string CardKeys::hashName(const ResolvedHash& hash) {
    if (hash.byNid) return hashNameOfNid(hash.nid);
    static const struct {
        CardKit::Hash code;
        const char* name;
    } names[] = {{CardKit::Hash::MD5, "MD5"},
                 {CardKit::Hash::SHA1, "SHA1"},
                 {CardKit::Hash::SHA224, "SHA224"},
                 {CardKit::Hash::SHA384, "SHA384"},
                 {CardKit::Hash::SHA512, "SHA512"}};
    const char* name = "SHA256";
    // `hash.kit` has a value here: resolve() leaves it empty only together with byNid, which
    // returned above. A code outside the table keeps the name "SHA256".
    for (const auto& known : names)
        if (known.code == *hash.kit) name = known.name;
    Message::debug("回應DIGEST %d:%s", static_cast<int>(hash.shown()), name);
    return name;
}

// Extracted on first use and owned by this object; the caller only borrows it. Null without a
// signature certificate, and a failed extraction is tried again at the next call.
EVP_PKEY* CardKeys::getSignPublicKey() {
    if (!_signPublicKey && _signCert) {
        _signPublicKey.reset(X509_get_pubkey(_signCert.get()));
        ERR_clear_error();
    }
    return _signPublicKey.get();
}

EVP_PKEY* CardKeys::getKeyxPublicKey() {
    if (!_keyxPublicKey && _keyxCert) {
        _keyxPublicKey.reset(X509_get_pubkey(_keyxCert.get()));
        ERR_clear_error();
    }
    Message::info("讀取MOICA中憑證getKeyxPublicKey, %d,%x", _slot, _keyxPublicKey ? 1u : 0u);
    return _keyxPublicKey.get();
}

int CardKeys::sign(const std::string& data, std::string& out, const std::string& pin,
                   const HashChoice& hash) {
    // The login comes before the key search, because a token normally shows its private keys only
    // to a logged-in session.
    _session.login(pin);
    const CardKit::KeyPtr key = privateKey(true);
    return key ? sign(data, out, *key, hash) : 0;
}

int CardKeys::sign(const std::string& data, std::string& out, const CardKit::Key& key,
                   const HashChoice& hash) {
    // The algorithm is the certificate's that goes with the key (which a
    // renewal may have changed).
    const ResolvedHash resolved = resolve(hash, _signCert.get());
    const std::optional<CardKit::Hash>& kit = resolved.kit;
    // The kit's code when there is one, else the NID it has none for.
    const long shown = kit ? static_cast<long>(*kit) : resolved.nid;
    Message::info("加簽, 演算法為:%x, %d", static_cast<unsigned>(shown), static_cast<int>(shown));
    // Returns before the card is used, with `out` unchanged.
    if (!kit) return 0;
    std::string signature(SIGNATURE_BUFFER, '\0');
    // Goes in as the buffer's capacity and comes back as the signature's length: 256 with a
    // 2048-bit key, which is then appended and returned.
    unsigned long length = SIGNATURE_BUFFER;
    const CardKit::Rc rc = CardKit::BasicSign(*kit, bytes(data), data.size(), key,
                                              reinterpret_cast<unsigned char*>(&signature[0]), length);
    if (rc != 0) return 0;
    out.append(signature.data(), length);
    Message::info("加簽完成, 長度:%d", static_cast<int>(length));
    return static_cast<int>(length);
}

// A null `cert` means the card's own signature certificate. Checks through the kit when this
// object's session opens, and through OpenSSL alone when it does not.
bool CardKeys::verify(const std::string& data, const std::string& signature, X509* cert,
                      const HashChoice& hash) {
    X509* certificate = cert ? cert : _signCert.get();
    if (!certificate) return false;
    // The same hash for both branches: the one asked for, else the
    // certificate's own signature algorithm.
    const ResolvedHash resolved = resolve(hash, certificate);
    const long code = resolved.shown();

    // Only 0 takes the kit's way. A session held by another object gives a different code and
    // leads to the OpenSSL check below, which needs nothing but the certificate.
    if (_session.open() == 0) {
        // Declared outside the branch so that the key of a foreign certificate lives until
        // BasicVerify has used it.
        ossl::PkeyPtr own;
        EVP_PKEY* publicKey;
        if (certificate == _signCert.get()) {
            publicKey = getSignPublicKey();
        } else {
            own.reset(X509_get_pubkey(certificate));
            publicKey = own.get();
        }
        Message::info("驗簽, 演算法為:%x", static_cast<unsigned>(code));
        const std::optional<CardKit::Hash>& kit = resolved.kit;
        CardKit::Rc rc = kit ? CardKit::BasicVerify(*kit, bytes(data), data.size(), publicKey,
                                                    bytes(signature), signature.size())
                             : CardKit::ALGORITHM_REFUSED;
        Message::info("驗簽, 結果:%d (0為OK)", static_cast<int>(rc));
        ERR_clear_error();
        return rc == 0;
    }

    ossl::PkeyPtr publicKey(X509_get_pubkey(certificate));
    const std::string name = hashName(resolved);
    Message::info("驗簽, 演算法為:%x,%s", static_cast<unsigned>(code), name.c_str());
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    int ok = 0;
    if (publicKey && md && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey.get()) == 1)
        ok = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
    ERR_clear_error();
    // EVP_DigestVerify gives 1 for a match, 0 for a wrong signature and possibly a negative value
    // for other errors, so a plain test for non-zero would accept errors.
    return ok == 1;
}

// Uses the caller's key through OpenSSL, or, when that is null, the card's encipherment
// certificate through the kit. Failures raise here, unlike in sign(), which returns 0.
int CardKeys::encrypt(const std::string& data, std::string& out, EVP_PKEY* publicKey) {
    Message::info("進行資料加密, RSA, 無其它演算法");
    std::string cipher(data.size() + CIPHER_MARGIN, '\0');
    if (publicKey) {
        Message::info("進行資料加密, OPENSSL API");
        ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
        size_t length = cipher.size();
        // The first EVP_PKEY_encrypt call has no output and only reports the size needed, which is
        // checked against the buffer before the second one writes. The padding takes at least 11
        // bytes, so a 2048-bit key accepts at most 245 bytes of data; more ends in EM0071.
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_encrypt(ctx.get(), nullptr, &length, bytes(data), data.size()) <= 0 ||
            length > cipher.size() ||
            EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&cipher[0]), &length, bytes(data),
                             data.size()) <= 0) {
            ERR_clear_error();
            Message::raise("EM0071", "進行資料加密, 過程錯誤");
        }
        out.append(cipher.data(), length);
        Message::info("進行資料加簽, 長度: %d --> %d", static_cast<int>(data.size()),
                      static_cast<int>(length));
        return static_cast<int>(length);
    }

    Message::info("進行資料加密, MOICA API");
    EVP_PKEY* key = getKeyxPublicKey();
    if (!key) {
        Message::raise("EM0077", "進行資料加密, 但無有效金鑰");
    }
    // Capacity on the way in, length of the cipher text on the way out; the check after the call
    // relies on both.
    unsigned long length = static_cast<unsigned long>(cipher.size());
    CardKit::Rc rc = CardKit::BasicAsymEncrypt(CardKit::ASYM_RSA_PKCS1, bytes(data), data.size(), key,
                                               reinterpret_cast<unsigned char*>(&cipher[0]), length);
    // A card that says it encrypted and gives nothing has not encrypted.
    if (rc != 0 || length == 0 || length > cipher.size()) {
        Message::info("加密錯誤 %x", static_cast<unsigned>(rc));
        Message::raise("EM0071");
    }
    out.append(cipher.data(), length);
    Message::info("進行資料加簽, 長度: %d --> %d", static_cast<int>(data.size()), static_cast<int>(length));
    return static_cast<int>(length);
}

int CardKeys::decrypt(const std::string& data, std::string& out, const std::string& pin) {
    _session.login(pin);
    const CardKit::KeyPtr key = privateKey(false);
    // A missing key is passed on as null, so that the overload below logs it and returns 0.
    return decrypt(data, out, key.get());
}

int CardKeys::decrypt(const std::string& data, std::string& out, const CardKit::Key* key) {
    Message::info("資料解密");
    std::string plain;
    const bool haveKey = key != nullptr;
    CardKit::Rc rc = 0;
    if (haveKey) {
        rc = CardKit::PrivateDecrypt(*key, bytes(data), data.size(), plain);
    } else {
        Message::error("讀取解密KEY錯誤");
    }
    int length = 0;
    // An empty plaintext counts as a failure too, so 0 never stands for a successful decryption;
    // `out` is unchanged in these cases.
    if (!haveKey || rc != 0 || plain.empty()) {
        Message::error("資料解密錯誤, MOICA=%x", haveKey ? 0u : static_cast<unsigned>(-1));
    } else {
        out += plain;
        length = static_cast<int>(plain.size());
    }
    Message::info("資料完成, 長度==%d", length);
    return length;
}

// Computed by OpenSSL without the card; the signature certificate only settles the hash when the
// caller leaves it open. SHA256 appends 32 raw bytes and returns 32.
int CardKeys::digest(const std::string& data, std::string& out, const HashChoice& hash) {
    const std::string name = hashName(resolve(hash, _signCert.get()));
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), value, &length, md, nullptr) != 1) {
        ERR_clear_error();
        return 0;
    }
    out.append(reinterpret_cast<const char*>(value), length);
    // The data is the user's document, and its digest would confirm a guess of it.
    Message::debug("Moica digest: %zu bytes, %s", data.size(), name.c_str());
    return static_cast<int>(length);
}

// `signature` picks the signing key, otherwise the decryption key. The result owns the card key
// but works through this object's session; it is null when no matching key is found or it cannot
// be wrapped.
ossl::PkeyPtr CardKeys::cardKey(const std::string& pin, bool signature) {
    _session.login(pin);
    CardKit::KeyPtr key = privateKey(signature);
    return key ? CardKey::wrap(std::move(key)) : nullptr;
}

ossl::PkeyPtr CardKeys::getSignerPrivateKey(const std::string& pin) { return cardKey(pin, true); }

ossl::PkeyPtr CardKeys::getCipherPrivateKey(const std::string& pin) { return cardKey(pin, false); }
