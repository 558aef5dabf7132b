#include "pki/Pkcs12File.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "base/AtomicFile.h"
#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "pki/FileVersion.h"
#include "pki/KeyFileBackup.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PartnerNames.h"
#include "pki/PasswordGuard.h"
#include "pki/Pkcs12Content.h"
#include "pki/X509Parser.h"

namespace {

// A key file is small; anything larger is not one of ours and is not read
// into memory whole.
constexpr off_t kMaxFileSize = Pkcs12File::MAX_FILE_SIZE;

std::atomic<unsigned long> decryptions{0};
std::atomic<unsigned long> fileReads{0};

void freePkcs7Stack(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }

// A certificate store of `certificates`. OpenSSL looks for a duplicate of
// every certificate it adds by sorting what the store holds, so a store of
// thousands of partners takes seconds: made only when asked for.
ossl::StorePtr storeOf(STACK_OF(X509) * certificates) {
    ossl::StorePtr store(X509_STORE_new());
    if (!store) throw std::bad_alloc();
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i)
        X509_STORE_add_cert(store.get(), sk_X509_value(certificates, i));
    // A lookup sorts an unsorted store in place; sorted now, lookups only
    // read it, from any number of threads at once.
    sk_X509_OBJECT_sort(X509_STORE_get0_objects(store.get()));
    ERR_clear_error();
    return store;
}

void setUpCryptoOnce() {
    static std::once_flag setUp;
    std::call_once(setUp, [] {
        Message::info(
            "載入所需模組:OpenSSL_add_all_algorithms, OpenSSL_add_all_ciphers, OpenSSL_add_all_digests");
        CryptoSetup::init();
    });
}

// A change of the key store's files that a crash cut short is finished (or
// undone) before anything in their folder is read. A key file may be a link
// to a file elsewhere, whose changes are journaled there, beside it: that
// folder is put right too, as far as that file goes. Other folders outside
// the key store are not ours to tidy.
void recoverBeforeReading(const std::string& path, const std::string& keyStore) {
    const std::string folder = AtomicFile::parentFolder(path);
    if (!path.empty() && (folder == keyStore || AtomicFile::parentFolder(folder) == keyStore)) {
        AtomicFile::recoverOnce(folder);
        AtomicFile::recoverFileOnce(path);
    }
}

// What may be checked before the file is read: it exists, its owner may
// read it, no one else may change it or its folders, and the password can
// be handed to OpenSSL. The file's state.
struct stat checkBeforeReading(const KeyStoreFolder& store, const std::string& path,
                               const std::string& password, const std::string& keyStore) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        Message::raise("EM0004", "憑證不存在:%s", path.c_str());
    }
    // The mode bit itself: root could read the file regardless.
    if (!(info.st_mode & S_IRUSR)) {
        Message::raise("EM0068", "憑證無法讀取, 無讀取權限:%s", path.c_str());
    }
    store.refuseUnsafePlaces(path, info, keyStore);
    // OpenSSL takes the password as a C string: one with a NUL inside would
    // be cut there, and its first part would open the file.
    if (password.find('\0') != std::string::npos) Message::raise("EM0006", "憑證密碼錯誤:%s", path.c_str());
    return info;
}

// The bytes of the file, checked again on the file that was opened (what
// was read is what was checked, even if the name was swapped meanwhile).
std::string readChecked(const KeyStoreFolder& store, const std::string& path, AtomicFile::ReadState& state) {
    std::string content;
    ++fileReads;
    const int error = AtomicFile::read(path, content, kMaxFileSize, state);
    if (error == EFBIG) {
        // Not damage but a file this service does not read: say so, with
        // its size, so that whoever wrote it can tell.
        Message::warning("PKCS12檔案過大:%s, %lld bytes (at most %lld are read)", path.c_str(),
                         static_cast<long long>(state.info.st_size), static_cast<long long>(kMaxFileSize));
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    }
    if (error != 0) {
        Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    }
    store.refuseIfOthersMayChange(path, state.info);
    return content;
}

// What a file decodes to.
struct Decoded {
    ossl::Pkcs12Ptr p12;
    ossl::PkeyPtr privateKey;
    ossl::X509Ptr certificate;
    ossl::X509StackPtr certificateList;
    // The kept content of a file without a secret, instead of the above.
    PlainFileContentPtr shared;
};

// Decrypts `content` with `password`: "EM0043" when it is no PKCS#12 file,
// "EM0006" (and the guard told) when the password does not open it.
Decoded decrypt(const std::string& content, const std::string& path, const std::string& password,
                PasswordGuard::Attempt& attempt) {
    Decoded decoded;
    const unsigned char* der = reinterpret_cast<const unsigned char*>(content.data());
    decoded.p12.reset(d2i_PKCS12(nullptr, &der, static_cast<long>(content.size())));
    if (!decoded.p12) {
        ERR_clear_error();
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    ++decryptions;
    const int parsed = PKCS12_parse(decoded.p12.get(), password.c_str(), &key, &cert, &others);
    decoded.privateKey.reset(key);
    decoded.certificate.reset(cert);
    decoded.certificateList.reset(others);
    if (parsed != 1) {
        ERR_clear_error();
        attempt.wrongPassword();
        Message::raise("EM0006", "憑證密碼錯誤:%s", path.c_str());
    }
    if (!decoded.certificateList) decoded.certificateList.reset(sk_X509_new_null());
    return decoded;
}

// Reads and decodes the file at `path` (whose state was `info`). A file
// without a secret is decrypted once per version: while its stamps name a
// version we know, its kept content is handed out again, and once that
// version is settled the file is not even read.
Decoded decode(const KeyStoreFolder& store, const std::string& path, const struct stat& info,
               const std::string& password, PasswordGuard::Attempt& attempt) {
    const bool plain = password.empty();
    PartnerFileCache::KeptPtr kept = plain ? PartnerFileCache::kept(path) : nullptr;
    if (kept && kept->version != FileVersion(info)) kept.reset();
    if (kept && kept->settled) {
        Decoded reused;
        reused.shared = kept->content;
        return reused;
    }

    const timespec lookedAt = FileVersion::now();
    AtomicFile::ReadState state;
    const std::string content = readChecked(store, path, state);
    const FileVersion version(state.info);
    const bool stable = state.unchanged;
    // A new version of a file without a secret is decrypted by one request;
    // those that read it meanwhile wait and take its content, so that what
    // is made from a version is made once.
    std::unique_lock<std::mutex> parsing;
    if (plain && stable && !(kept && version == kept->version && content == kept->bytes)) {
        parsing = std::unique_lock<std::mutex>(PartnerFileCache::parseLock());
        kept = PartnerFileCache::kept(path);
    }
    if (kept && stable && version == kept->version && (kept->settled || content == kept->bytes)) {
        if (!kept->settled && kept->version.settledAt(lookedAt))
            PartnerFileCache::keep(path, kept->version, lookedAt, content, kept->content);
        Decoded reused;
        reused.shared = kept->content;
        return reused;
    }
    Decoded decoded = decrypt(content, path, password, attempt);
    // Nothing secret is kept: only files that hold certificates alone.
    if (plain && !decoded.privateKey && !decoded.certificate && decoded.certificateList) {
        decoded.shared = PartnerFileCache::contentOf(decoded.certificateList.get());
        decoded.certificateList.reset();
        if (stable) PartnerFileCache::keep(path, version, lookedAt, content, decoded.shared);
    }
    return decoded;
}

// The request's own list of the kept certificates, to edit as it likes.
ossl::X509StackPtr copyOf(const PlainFileContent& shared) {
    ossl::X509StackPtr list(sk_X509_new_reserve(nullptr, static_cast<int>(shared.certificates.size())));
    for (const ossl::X509Ptr& one : shared.certificates) {
        ossl::X509Ptr reference = ossl::share(one.get());
        if (list && sk_X509_push(list.get(), reference.get()) > 0) reference.release();
    }
    return list;
}

// True when `der`, opened with `password` as Pkcs12File::open opens it,
// gives `key` and `certificate`.
bool opensTo(const std::string& der, const std::string& password, EVP_PKEY* key, X509* certificate) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    EVP_PKEY* openedKey = nullptr;
    X509* openedCertificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool parsed =
        p12 && PKCS12_parse(p12.get(), password.c_str(), &openedKey, &openedCertificate, &others) == 1;
    ossl::PkeyPtr keyOwner(openedKey);
    ossl::X509Ptr certificateOwner(openedCertificate);
    ossl::X509StackPtr othersOwner(others);
    const bool same = parsed && openedKey && EVP_PKEY_eq(openedKey, key) == 1 &&
                      (certificate ? openedCertificate && X509_cmp(openedCertificate, certificate) == 0
                                   : !openedCertificate);
    ERR_clear_error();
    return same;
}

}  // namespace

Pkcs12File::~Pkcs12File() {
    if (!_password.empty()) OPENSSL_cleanse(&_password[0], _password.size());
    if (!_openedWith.empty()) OPENSSL_cleanse(&_openedWith[0], _openedWith.size());
}

void Pkcs12File::setPassword(const std::string& password) {
    if (!_password.empty()) OPENSSL_cleanse(&_password[0], _password.size());
    _password = password;
}

unsigned long Pkcs12File::parseCount() { return decryptions.load(); }

unsigned long Pkcs12File::readCount() { return fileReads.load(); }

// ---- open ------------------------------------------------------------------------

std::unique_ptr<Pkcs12File> Pkcs12File::open(const KeyStoreFolder& store, const std::string& path,
                                             const std::string& password, const std::string& requester) {
    setUpCryptoOnce();
    Message::info("讀取PKCS12檔案:%s", path.c_str());
    const std::string keyStore = store.path();
    recoverBeforeReading(path, keyStore);
    const struct stat info = checkBeforeReading(store, path, password, keyStore);
    // Refused guessers are turned away before the file is even read.
    PasswordGuard::Attempt attempt(store.guard(), path, requester);
    Decoded decoded = decode(store, path, info, password, attempt);
    attempt.rightPassword();
    // The list is the request's own to edit; the store is shared until the
    // request adds to it (addTrustCert).
    if (decoded.shared) decoded.certificateList = copyOf(*decoded.shared);
    if (!decoded.certificateList) {
        ERR_clear_error();
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    }
    ERR_clear_error();

    std::unique_ptr<Pkcs12File> file(new Pkcs12File());
    if (!password.empty()) {
        if (!decoded.privateKey) {
            Message::raise("EM0025", "憑證內無金鑰:%s", path.c_str());
        }
        if (!decoded.certificate) {
            Message::raise("EM0070", "憑證讀取失敗，憑證尚未發回:%s", path.c_str());
        }
        const int nid = X509_get_signature_nid(decoded.certificate.get());
        const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
        if (!name) {
            Message::raise("EM0044", "取得憑證簽章演算法失敗:%s", path.c_str());
        }
        file->_sigAlg = nid;
        Message::info("P12檔案alogrithm=%x, %s", static_cast<unsigned>(nid), name);
        file->_publicKey.reset(X509_get_pubkey(decoded.certificate.get()));
        ERR_clear_error();
    }
    file->_p12 = std::move(decoded.p12);
    file->_privateKey = std::move(decoded.privateKey);
    file->_cert = std::move(decoded.certificate);
    file->_certList = std::move(decoded.certificateList);
    file->_storeShared = static_cast<bool>(decoded.shared);
    file->_content = decoded.shared;
    file->_path = path;
    file->_keyStore = &store;
    file->_password = password;
    if (file->_p12 && file->_privateKey) file->_openedWith = password;
    return file;
}

// ---- save ------------------------------------------------------------------------

std::string Pkcs12File::encoded(const std::string& friendlyName) const {
    std::string name = friendlyName;
    if (name.empty() && _cert) name = X509Parser(_cert.get()).subjectCN();
    if (name.empty()) name = "Morvessa";

    std::string der;
    if (_p12 && _privateKey) {
        // A key file is carried over whole: other programs' keys, names and
        // certificates stay, and the new password protects it no less.
        Pkcs12Content content(*_p12, _openedWith, _path);
        content.followCertificates(_cert.get(), _certList.get());
        content.nameKeyAndCertificate(_privateKey.get(), _cert.get(), name, !friendlyName.empty());
        der = content.encode(_password);
        const Pkcs12Content::Strength counts = content.written();
        Message::info("PKCS12檔案改寫:%s, iterations: keys %ld, safes %ld, MAC %ld", _path.c_str(),
                      counts.keys, counts.safes, counts.mac);
        if (!opensTo(der, _password, _privateKey.get(), _cert.get())) {
            Message::warning("PKCS12檔案改寫後無法讀回同一金鑰與憑證:%s", _path.c_str());
            Message::raise("EM0031", "建立憑證失敗");
        }
    } else {
        der = fromCertificateList(name);
    }
    // Nothing is written that this service would refuse to read back.
    if (der.size() > static_cast<size_t>(kMaxFileSize)) {
        std::vector<std::string> lines{
            Message::error("PKCS12檔案過大:%s, %zu bytes (at most %lld are written)", _path.c_str(),
                           der.size(), static_cast<long long>(kMaxFileSize))};
        lines.push_back(Message::error("建立憑證失敗"));
        throw ServiceError("EM0031", nullptr, std::move(lines));
    }
    return der;
}

std::string Pkcs12File::fromCertificateList(const std::string& name) const {
    // OpenSSL's current defaults (PBES2 with AES-256-CBC, SHA-256 MAC); a
    // file without key and certificate still needs a certificate list.
    ossl::X509StackPtr emptyList;
    STACK_OF(X509)* list = _certList.get();
    if (!list) {
        emptyList.reset(sk_X509_new_null());
        list = emptyList.get();
    }
    ossl::Pkcs12Ptr p12;
    if (_privateKey || _cert || sk_X509_num(list) > 0) {
        p12.reset(PKCS12_create(_password.c_str(), name.c_str(), _privateKey.get(), _cert.get(), list, 0, 0,
                                0, 0, 0));
    } else {
        // PKCS12_create refuses to write nothing, yet a partner file whose
        // last certificate was deleted must still be written: an empty
        // authenticated safe with its MAC.
        ossl::Owned<STACK_OF(PKCS7), freePkcs7Stack> safes(sk_PKCS7_new_null());
        if (safes) p12.reset(PKCS12_add_safes(safes.get(), 0));
        if (p12 && PKCS12_set_mac(p12.get(), _password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                                  EVP_sha256()) != 1)
            p12.reset();
    }
    std::string der;
    if (p12) {
        int length = i2d_PKCS12(p12.get(), nullptr);
        if (length > 0) {
            der.resize(static_cast<size_t>(length));
            unsigned char* out = reinterpret_cast<unsigned char*>(&der[0]);
            if (i2d_PKCS12(p12.get(), &out) != length) der.clear();
        }
    }
    if (der.empty()) {
        ERR_clear_error();
        Message::raise("EM0031", "建立憑證失敗");
    }
    return der;
}

void Pkcs12File::save(const std::string& path, const std::string& friendlyName) {
    const std::string der = encoded(friendlyName);
    const bool written = AtomicFile::write(path, der, _keyStore->faults());
    PartnerFileCache::forget(path);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", path.c_str());
    }
    if (_password.empty() && !_privateKey && !_cert)
        PartnerFileCache::keepWritten(path, der, _certList.get());
    Message::info("寫入PKCS12檔案:%s", path.c_str());
}

void Pkcs12File::saveTogether(const std::vector<Pkcs12File*>& files) {
    std::vector<AtomicFile::Change> changes;
    std::set<std::string> paths;
    const AtomicFile::Faults* faults = nullptr;
    for (Pkcs12File* file : files) {
        if (!file || !paths.insert(file->path()).second) continue;
        faults = file->_keyStore->faults();
        AtomicFile::Change change;
        change.path = file->path();
        change.data = file->encoded("");
        changes.push_back(std::move(change));
    }
    // Every file is copied aside before any is changed: a failed backup
    // leaves all files as they were, and the backups are what a change cut
    // short by a crash is undone from.
    for (AtomicFile::Change& change : changes) {
        if (!KeyFileBackup::make(change.path, change.backup, faults))
            Message::raise("EM0096", "檔案無寫入權限:%s", change.backup.c_str());
    }
    const bool written = AtomicFile::writeTogether(changes, faults);
    for (const AtomicFile::Change& change : changes) PartnerFileCache::forget(change.path);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", changes.empty() ? "" : changes[0].path.c_str());
    }
    for (const AtomicFile::Change& change : changes) Message::info("寫入PKCS12檔案:%s", change.path.c_str());
}

// ---- certificates ----------------------------------------------------------------

bool Pkcs12File::addTrustCert(X509* certificate) {
    if (!certificate) {
        Message::warning("加入憑證錯誤, 憑證內容為NULL");
        return false;
    }
    Message::info("加入憑證:%s", X509Parser(certificate).subjectOneLine().c_str());
    _edited = true;
    if (!_certList) _certList.reset(sk_X509_new_null());
    if (_storeShared) {
        // Other requests use that store: this one makes its own when asked.
        _store.reset();
        _storeShared = false;
    }
    if (!_certList) throw std::bad_alloc();
    ossl::X509Ptr reference = ossl::share(certificate);
    if (!sk_X509_push(_certList.get(), reference.get())) throw std::bad_alloc();
    reference.release();  // now owned by the list
    if (_store) X509_STORE_add_cert(_store.get(), certificate);
    ERR_clear_error();
    return true;
}

bool Pkcs12File::removeTrustCert(X509* certificate) {
    if (!certificate) {
        Message::warning("移除憑證錯誤, 憑證內容為NULL");
        return false;
    }
    Message::info("移除憑證:%s", X509Parser(certificate).subjectOneLine().c_str());
    if (!_certList) return false;
    // A serial number names a certificate only together with its issuer:
    // another CA's certificate with the same number is another certificate.
    for (int i = 0; i < sk_X509_num(_certList.get()); ++i) {
        X509* candidate = sk_X509_value(_certList.get(), i);
        if (candidate && X509_issuer_and_serial_cmp(candidate, certificate) == 0) {
            _edited = true;
            ossl::X509Ptr removed(sk_X509_delete(_certList.get(), i));
            return true;
        }
    }
    return false;
}

std::shared_ptr<const PartnerNames> Pkcs12File::partnerNames() const {
    const PlainFileContentPtr deleted = PartnerFileCache::deletedRecord(*_keyStore, _path);
    const std::vector<X509*> deletedCertificates = PartnerFileCache::certificatesOf(deleted);
    if (!_content || _edited)
        return std::make_shared<const PartnerNames>(_certList.get(), deletedCertificates);
    // Made once per version of both files; requests that come meanwhile wait
    // for it rather than make their own.
    std::lock_guard<std::mutex> guard(_content->namesLock);
    if (!_content->names || _content->namesDeleted != deleted) {
        _content->names = std::make_shared<const PartnerNames>(_certList.get(), deletedCertificates);
        _content->namesDeleted = deleted;
    }
    return _content->names;
}

X509_STORE* Pkcs12File::store() const {
    if (!_store) {
        if (_storeShared) {
            // One store per version, made for the first request that asks.
            std::call_once(_content->storeMade, [&] { _content->store = storeOf(_certList.get()); });
            if (X509_STORE_up_ref(_content->store.get()) == 1) _store.reset(_content->store.get());
        } else {
            _store = storeOf(_certList.get());
        }
    }
    return _store.get();
}

std::shared_ptr<const void> Pkcs12File::version() const {
    if (_edited) return nullptr;
    return _content;
}
