/*
 * Keeps, for the whole process, the parsed certificates of files by path, so that an unchanged
 * file is not parsed again. A reader asks for the kept entry, compares its version with the file's
 * and stores a new one after parsing; a writer drops the entry or replaces it with what it wrote.
 * The map has one mutex, held for the map operation and not while a file is read. The record of
 * deleted partners goes through the same map: adding to it reads the record, appends one PEM block
 * and rewrites the whole text.
 */
#include "pki/PartnerFileCache.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <map>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "pki/KeyStoreFolder.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"

namespace {

std::mutex& keptMutex() {
    static std::mutex lock;
    return lock;
}

// Guarded by keptMutex(). Keyed by path.
std::map<std::string, PartnerFileCache::KeptPtr>& keptFiles() {
    static std::map<std::string, PartnerFileCache::KeptPtr> map;
    return map;
}

// Only a few partner files exist (one per key store folder); more paths
// than this mean folders come and go, and old ones are dropped.
constexpr size_t kMaxKeptFiles = 8;

constexpr off_t kMaxFileSize = Pkcs12File::MAX_FILE_SIZE;

// The certificates of a PEM text; false when a block is not a certificate
// or there are more than `limit`.
bool pemCertificates(const std::string& text, size_t limit, ossl::X509StackPtr& out) {
    out.reset(sk_X509_new_null());
    // The BIO reads `text` in place, without a copy.
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!out || !bio) return false;
    for (;;) {
        // Null means the end of the text as well as a damaged block; the error queue tells them
        // apart after the loop.
        ossl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        // Checked before the push: with a limit of 10000, the 10001st certificate makes the text
        // fail.
        if (static_cast<size_t>(sk_X509_num(out.get())) >= limit ||
            !sk_X509_push(out.get(), certificate.get()))
            return false;
        // The push took over the pointer without adding a reference, so the smart pointer must let
        // go or the certificate would be freed twice.
        certificate.release();
    }
    // The text ends where no further block begins; anything else is damage.
    const unsigned long last = ERR_peek_last_error();
    // An empty text ends this way too and gives an empty list, not an error.
    const bool clean = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return clean;
}

}  // namespace

// The caller gets its own reference, so the entry stays valid after another thread drops or
// replaces it.
PartnerFileCache::KeptPtr PartnerFileCache::kept(const std::string& path) {
    std::lock_guard<std::mutex> guard(keptMutex());
    auto it = keptFiles().find(path);
    return it != keptFiles().end() ? it->second : nullptr;
}

void PartnerFileCache::keep(const std::string& path, const FileVersion& version, const timespec& lookedAt,
                            const std::string& bytes, PlainFileContentPtr content) {
    auto kept =
        std::make_shared<Kept>(Kept{version, version.settledAt(lookedAt), std::string(), std::move(content)});
    // Filled in before the map gets the entry: from then on it is const and read without the lock.
    if (!kept->settled) kept->bytes = bytes;
    std::lock_guard<std::mutex> guard(keptMutex());
    // With eight paths kept, a ninth empties the map and stands alone in it; a new version of a
    // known path drops nothing else.
    if (keptFiles().size() >= kMaxKeptFiles && !keptFiles().count(path)) keptFiles().clear();
    keptFiles()[path] = std::move(kept);
}

void PartnerFileCache::forget(const std::string& path) {
    std::lock_guard<std::mutex> guard(keptMutex());
    keptFiles().erase(path);
}

// Separate from keptMutex(), so that its holder can call kept() and keep(), which lock that one,
// without deadlock.
std::mutex& PartnerFileCache::parseLock() {
    static std::mutex lock;
    return lock;
}

void PartnerFileCache::keepWritten(const std::string& path, const std::string& der,
                                   STACK_OF(X509) * certificates) {
    // Taken before the read: a later time would make the version look older than it was when its
    // bytes were read.
    const timespec lookedAt = FileVersion::now();
    std::string bytes;
    AtomicFile::ReadState state;
    ossl::X509StackPtr none;
    // Null stands for a file without certificates, which is kept as an empty content.
    if (!certificates) {
        none.reset(sk_X509_new_null());
        certificates = none.get();
    }
    // When the file can't be read, changed during the read or holds other bytes, nothing is kept
    // here and a later reader parses the file itself.
    if (certificates && AtomicFile::read(path, bytes, kMaxFileSize, state) == 0 && state.unchanged &&
        bytes == der)
        keep(path, FileVersion(state.info), lookedAt, bytes, contentOf(certificates));
}

// A null stack gives an empty content, since sk_X509_num() returns -1 for it.
PlainFileContentPtr PartnerFileCache::contentOf(STACK_OF(X509) * certificates) {
    auto content = std::make_shared<PlainFileContent>();
    for (int i = 0; i < sk_X509_num(certificates); ++i)
        content->certificates.push_back(ossl::share(sk_X509_value(certificates, i)));
    return content;
}

// The pointers are borrowed from `content` and valid while the caller holds it. A null content, as
// for a missing record, gives an empty list.
std::vector<X509*> PartnerFileCache::certificatesOf(const PlainFileContentPtr& content) {
    std::vector<X509*> list;
    if (content)
        for (const ossl::X509Ptr& certificate : content->certificates) list.push_back(certificate.get());
    return list;
}

// ---- the record of deleted partners ---------------------------------------

std::string PartnerFileCache::deletedRecordPath(const std::string& tpPath) {
    return KeyStoreFolder::join(AtomicFile::parentFolder(tpPath), "TP-deleted.pem");
}

PlainFileContentPtr PartnerFileCache::deletedRecord(const KeyStoreFolder& store, const std::string& tpPath,
                                                    std::string* bytes) {
    const std::string path = deletedRecordPath(tpPath);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        // No file means that no deletion is on record; other stat errors are raised, so an
        // unreadable record doesn't pass for a missing one.
        if (errno == ENOENT) return nullptr;
        Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    }
    store.refuseIfOthersMayChange(path, info);
    KeptPtr known = kept(path);
    if (known && known->version != FileVersion(info)) known.reset();
    // A settled entry holds no bytes, so a caller who wants the text goes on to read the file.
    if (known && known->settled && !bytes) return known->content;
    const timespec lookedAt = FileVersion::now();
    std::string content;
    AtomicFile::ReadState state;
    const int error = AtomicFile::read(path, content, kMaxFileSize, state);
    if (error == EFBIG) Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    if (error != 0) Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    // Checked again on the state that came with the read, as the file may have been replaced since
    // the stat above.
    store.refuseIfOthersMayChange(path, state.info);
    if (bytes) *bytes = content;
    const bool stable = state.unchanged;
    // Returning the known content, not a fresh parse, keeps what was already derived from it, such
    // as its store and names.
    if (known && stable && FileVersion(state.info) == known->version &&
        (known->settled || content == known->bytes)) {
        // Stored again now that it has settled, which drops the bytes and lets later calls skip
        // the read.
        if (!known->settled && known->version.settledAt(lookedAt))
            keep(path, known->version, lookedAt, content, known->content);
        return known->content;
    }
    ossl::X509StackPtr certificates;
    if (!pemCertificates(content, MAX_DELETED_PARTNERS, certificates))
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    PlainFileContentPtr made = contentOf(certificates.get());
    // A file that changed while it was read serves this call but is not kept.
    if (stable) keep(path, FileVersion(state.info), lookedAt, content, made);
    return made;
}

bool PartnerFileCache::keepDeleted(const KeyStoreFolder& store, const std::string& tpPath,
                                   X509* certificate) {
    if (!certificate) return true;
    // Held from the read to the write, so that two deletions at once can't overwrite each other's
    // addition. It is recursive, so a caller may hold it already.
    std::lock_guard<std::recursive_mutex> writer(store.partnerFileLock());
    std::string text;
    const PlainFileContentPtr record = deletedRecord(store, tpPath, &text);
    for (X509* known : certificatesOf(record))
        if (X509_cmp(known, certificate) == 0) return true;
    if (record && record->certificates.size() >= MAX_DELETED_PARTNERS) return false;
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    char* pem = nullptr;
    long length = 0;
    // `pem` points into the BIO's own buffer, so `bio` must live until the append below has copied
    // it.
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1 ||
        (length = BIO_get_mem_data(bio.get(), &pem)) <= 0)
        throw std::bad_alloc();
    // A BEGIN line must start on a line of its own; without this it would run into the last END
    // line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(pem, static_cast<size_t>(length));
    // The same bound as for reading: a longer record would be refused by the next deletedRecord().
    if (text.size() > static_cast<size_t>(kMaxFileSize)) return false;
    const std::string path = deletedRecordPath(tpPath);
    const bool written = AtomicFile::write(path, text, store.faults());
    // Dropped whether or not the write succeeded, so the next lookup goes by the file.
    forget(path);
    if (!written) Message::raise("EM0096", "檔案無寫入權限:%s", path.c_str());
    Message::info("記錄刪除的交易夥伴憑證:%s", X509Parser(certificate).subjectOneLine().c_str());
    return true;
}
