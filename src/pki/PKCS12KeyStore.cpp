#include "pki/PKCS12KeyStore.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "base/AtomicFile.h"
#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/Platform.h"
#include "base/ServiceError.h"
#include "base/V49Util.h"
#include "pki/PartnerNames.h"
#include "pki/PasswordGuard.h"
#include "pki/Pkcs12Content.h"
#include "pki/X509Parser.h"

// The certificates of a file without a secret (the partner file, the record
// of deleted partners), with a certificate store of them built once. Shared
// by every request that opens that version of the file and never changed
// once made: each request copies the list, and edits its own copy of the
// store. What is derived from the version is made on first use and kept
// with it.
struct PlainFileContent {
    std::vector<ossl::X509Ptr> certificates;
    // A certificate store of them, made on first use.
    mutable std::once_flag storeMade;
    mutable ossl::StorePtr store;

    // The partner scan of this version.
    mutable std::once_flag entriesMade;
    mutable PKCS12KeyStore::ListPtr entries;
    // Who may carry the names of these certificates, and the version of the
    // record of deleted partners that went into it (null: there was none).
    mutable std::mutex namesLock;
    mutable std::shared_ptr<const PartnerNames> names;
    mutable std::shared_ptr<const PlainFileContent> namesDeleted;
};

namespace {

// A key file is small; anything larger is not one of ours and is not read
// into memory whole.
constexpr off_t kMaxKeyFileSize = PKCS12KeyStore::MAX_FILE_SIZE;

std::mutex& stateMutex() {
    static std::mutex lock;
    return lock;
}

// Guarded by stateMutex()
std::string& folderOverride() {
    static std::string folder;
    return folder;
}

PKCS12KeyStore::ListPtr& publishedList(bool partners) {
    static PKCS12KeyStore::ListPtr users = std::make_shared<const PKCS12KeyStore::List>();
    static PKCS12KeyStore::ListPtr tp = std::make_shared<const PKCS12KeyStore::List>();
    return partners ? tp : users;
}

bool exists(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string joinPath(std::string base, const std::string& name) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty()) return name;
    return base == "/" ? base + name : base + "/" + name;
}

// One version of a file, as far as its metadata tells it apart from others
// without reading it. The change time is in it because no one can set it
// back: a rewrite that restores size and modification time still moves it.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{}, changed{};

    explicit FileKey(const struct stat& info)
        : device(info.st_dev),
          inode(info.st_ino),
          size(info.st_size),
          modified(info.st_mtim),
          changed(info.st_ctim) {}
    bool operator==(const FileKey& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
    bool operator!=(const FileKey& o) const { return !(*this == o); }
};

// File time stamps are coarser than the clock (a kernel tick, a whole
// second on some file systems): a change made within that span of the last
// one may leave every stamp as it was. A version whose change time is older
// than this before we looked can no longer be mistaken for a later one.
constexpr time_t kStampSettleSeconds = 2;

bool settledAt(const FileKey& key, const timespec& lookedAt) {
    return key.changed.tv_sec < lookedAt.tv_sec - kStampSettleSeconds;
}

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Reads a whole regular file of at most `limit` bytes. `opened` receives the
// file's state when it was opened (for EFBIG too, so its size can be
// named); `stable` tells whether it was still the same after the read.
// 0 or the errno of the failing step, as AtomicFile::read.
int readWhole(const std::string& path, off_t limit, std::string& out, struct stat& opened, bool& stable) {
    out.clear();
    stable = false;
    // O_NONBLOCK: a FIFO or device planted under a file's name must not hang
    // the request.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno ? errno : EIO;
    int error = 0;
    if (::fstat(fd, &opened) != 0) {
        error = errno ? errno : EIO;
    } else if (!S_ISREG(opened.st_mode)) {
        error = S_ISDIR(opened.st_mode) ? EISDIR : EINVAL;
    } else if (opened.st_size > limit) {
        error = EFBIG;
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno ? errno : EIO;
            if (got <= 0) break;
            if (static_cast<off_t>(out.size()) + got > limit) {
                error = EFBIG;
                break;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        struct stat after;
        stable = error == 0 && ::fstat(fd, &after) == 0 && FileKey(after) == FileKey(opened);
    }
    ::close(fd);
    if (error != 0) out.clear();
    return error;
}

using PlainFileContentPtr = std::shared_ptr<const PlainFileContent>;

// `certificates` in a new content.
PlainFileContentPtr makeContent(STACK_OF(X509) * certificates) {
    auto content = std::make_shared<PlainFileContent>();
    for (int i = 0; i < sk_X509_num(certificates); ++i)
        content->certificates.push_back(ossl::share(sk_X509_value(certificates, i)));
    return content;
}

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

// What is known of one file: the version (key) its content was taken from.
// While that version is recent its stamps may not yet tell a later one
// apart, so its bytes are kept and compared; once settled, matching stamps
// are enough and the file is not read at all.
struct KeptFile {
    FileKey key;
    bool settled = false;
    std::string bytes;  // empty once settled
    PlainFileContentPtr content;
};
using KeptFilePtr = std::shared_ptr<const KeptFile>;

std::mutex& contentMutex() {
    static std::mutex lock;
    return lock;
}

// Guarded by contentMutex(). Keyed by path.
std::map<std::string, KeptFilePtr>& contents() {
    static std::map<std::string, KeptFilePtr> map;
    return map;
}

// Only a few partner files exist (one per key store folder); more paths
// than this mean folders come and go, and old ones are dropped.
constexpr size_t kMaxKeptContents = 8;

std::atomic<unsigned long> decryptions{0};
std::atomic<unsigned long> fileReads{0};

KeptFilePtr keptFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(contentMutex());
    auto it = contents().find(path);
    return it != contents().end() ? it->second : nullptr;
}

// Keeps `content` as the content of `path` in the version `key`, read (or
// written) at `lookedAt` with these `bytes`.
void keepContent(const std::string& path, const FileKey& key, const timespec& lookedAt,
                 const std::string& bytes, PlainFileContentPtr content) {
    auto kept = std::make_shared<KeptFile>(
        KeptFile{key, settledAt(key, lookedAt), std::string(), std::move(content)});
    if (!kept->settled) kept->bytes = bytes;
    std::lock_guard<std::mutex> guard(contentMutex());
    if (contents().size() >= kMaxKeptContents && !contents().count(path)) contents().clear();
    contents()[path] = std::move(kept);
}

// Held while a new version of a file without a secret is decrypted. Few
// such files exist, and a version is decrypted once.
std::mutex& plainParseMutex() {
    static std::mutex lock;
    return lock;
}

void forgetContent(const std::string& path) {
    std::lock_guard<std::mutex> guard(contentMutex());
    contents().erase(path);
}

// After our own write of a file without a secret, what we wrote is what
// the next request would decrypt: it is kept as is, once the file read back
// holds our bytes (no one replaced it meanwhile).
void keepWritten(const std::string& path, const std::string& der, STACK_OF(X509) * certificates) {
    const timespec lookedAt = now();
    std::string bytes;
    struct stat opened {};
    bool stable = false;
    ossl::X509StackPtr none;
    if (!certificates) {
        none.reset(sk_X509_new_null());
        certificates = none.get();
    }
    if (certificates && readWhole(path, kMaxKeyFileSize, bytes, opened, stable) == 0 && stable &&
        bytes == der)
        keepContent(path, FileKey(opened), lookedAt, bytes, makeContent(certificates));
}

// Makes `folder` and any missing parents, owner-only.
void makeFolders(const std::string& folder) {
    const int error = AtomicFile::makeFolders(folder);
    if (error != 0) throw Poco::CreateFileException("cannot make the key store folder", folder, error);
}

std::atomic<Poco::Logger*> warningLog{nullptr};
std::atomic<bool> pagesEditPartners{true};

// A file or folder of the key store that another account could change is
// not used: its keys could be another's, its partners could name anyone.
// The refusal says what to do, on the console, in the log and to the page.
// The line that says so for `path` (in the state `info`); empty when only
// this account and root can change it.
std::string refusalLine(const std::string& path, const struct stat& info) {
    const std::string why = Platform::othersMayChange(path, info);
    if (why.empty()) return why;
    const bool folder = S_ISDIR(info.st_mode);
    std::string fix;
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        fix = "move it away, or make it yours (as root: chown " + std::to_string(::geteuid()) + " " + path +
              ")";
    if (why.find("access control list") != std::string::npos)
        fix += (fix.empty() ? "" : ", then ") + std::string("chmod -N ") + path;
    else if (why.find("writable") != std::string::npos)
        fix += (fix.empty() ? "" : ", then ") + std::string(folder ? "chmod 700 " : "chmod 600 ") + path;
    return Message::format("Key store %s %s is not used: %s; fix: %s", folder ? "folder" : "file",
                           path.c_str(), why.c_str(), fix.c_str());
}

// The console gets `line` from Message; the log, when there is one, here.
void logRefusal(const std::string& line) {
    if (Poco::Logger* log = warningLog.load()) log->warning(line);
}

void refuseIfOthersMayChange(const std::string& path, const struct stat& info) {
    const std::string line = refusalLine(path, info);
    if (line.empty()) return;
    logRefusal(line);
    std::vector<std::string> lines{Message::error("憑證無法讀取, 無讀取權限:%s", path.c_str())};
    lines.push_back(Message::error("%s", line.c_str()));
    throw ServiceError("EM0068", nullptr, std::move(lines));
}

void refuseIfOthersMayChangeFolder(const std::string& folder) {
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) refuseIfOthersMayChange(folder, info);
}

// The file at `path` (in the state `info`) and the folders through which it
// could be replaced: the folder that holds it under that name, the key
// store folder when that is the folder above, and for a link the folder that
// really holds the file.
void refuseUnsafePlaces(const std::string& path, const struct stat& info, const std::string& keyStore) {
    const std::string parent = AtomicFile::parentFolder(path);
    refuseIfOthersMayChangeFolder(parent);
    if (parent != keyStore && AtomicFile::parentFolder(parent) == keyStore)
        refuseIfOthersMayChangeFolder(keyStore);
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            const std::string realParent = AtomicFile::parentFolder(real);
            std::free(real);
            if (realParent != parent) refuseIfOthersMayChangeFolder(realParent);
        }
    }
    refuseIfOthersMayChange(path, info);
}

// The names in a key store folder that may be users: its sub-folders and
// links (a link may lead to a folder), in the order the folder lists them.
// A folder with a hundred thousand other files is walked once while it stays
// as it was, not on every request.
struct FolderWalk {
    FileKey key;
    bool settled = false;
    std::shared_ptr<const std::vector<std::string>> names;
};

std::mutex& walkMutex() {
    static std::mutex lock;
    return lock;
}

// Guarded by walkMutex(). Keyed by folder path; a handful of folders at most.
std::map<std::string, FolderWalk>& walks() {
    static std::map<std::string, FolderWalk> map;
    return map;
}

std::atomic<unsigned long> folderWalks{0};

// The candidates of `folder`, whose state is `info`: kept from an earlier
// walk of that very version once it is settled, else walked now. Throws
// Poco::OpenFileException for a folder that cannot be read.
std::shared_ptr<const std::vector<std::string>> userCandidates(const std::string& folder,
                                                               const struct stat& info) {
    const timespec lookedAt = now();
    const FileKey key(info);
    {
        std::lock_guard<std::mutex> guard(walkMutex());
        auto it = walks().find(folder);
        if (it != walks().end() && it->second.settled && it->second.key == key) return it->second.names;
    }
    auto names = std::make_shared<std::vector<std::string>>();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw Poco::OpenFileException("cannot read the key store folder", folder, errno);
    ++folderWalks;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool candidate = entry->d_type == DT_DIR || entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat one;
            candidate = ::lstat(joinPath(folder, name).c_str(), &one) == 0 &&
                        (S_ISDIR(one.st_mode) || S_ISLNK(one.st_mode));
        }
        if (candidate) names->push_back(name);
    }
    ::closedir(dir);
    // Kept only when the folder did not change while it was walked.
    struct stat after;
    if (::stat(folder.c_str(), &after) == 0 && FileKey(after) == key) {
        std::lock_guard<std::mutex> guard(walkMutex());
        if (walks().size() >= kMaxKeptContents && !walks().count(folder)) walks().clear();
        walks().insert_or_assign(folder, FolderWalk{key, settledAt(key, lookedAt), names});
    }
    return names;
}

const char* flag(bool value) { return value ? "true" : "false"; }

void freePkcs7Stack(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }

}  // namespace

PKCS12KeyStore::PKCS12KeyStore() = default;

PKCS12KeyStore::~PKCS12KeyStore() {
    if (!_password.empty()) OPENSSL_cleanse(&_password[0], _password.size());
    if (!_openedWith.empty()) OPENSSL_cleanse(&_openedWith[0], _openedWith.size());
}

void PKCS12KeyStore::setPassword(const std::string& password) {
    if (!_password.empty()) OPENSSL_cleanse(&_password[0], _password.size());
    _password = password;
}

void PKCS12KeyStore::failWritesForTesting(bool fail) { AtomicFile::failWritesForTesting(fail ? "/" : ""); }

void PKCS12KeyStore::setWarningLog(Poco::Logger* log) { warningLog.store(log); }

void PKCS12KeyStore::setPartnerEditsByPages(bool allowed) { pagesEditPartners.store(allowed); }

bool PKCS12KeyStore::partnerEditsByPages() { return pagesEditPartners.load(); }

unsigned long PKCS12KeyStore::folderWalkCount() { return folderWalks.load(); }

// ---- key store folder ----------------------------------------------------

void PKCS12KeyStore::setKeyStoreFolder(const std::string& path) {
    std::lock_guard<std::mutex> guard(stateMutex());
    folderOverride() = path;
}

std::string PKCS12KeyStore::keyStoreFolder() {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(stateMutex());
        folder = folderOverride();
    }
    if (!folder.empty()) {
        folder = Poco::Path(folder).absolute().toString();
    } else {
        Poco::Path home(Poco::Path::home());
        home.pushDirectory("morvessa");
        folder = home.toString();
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::vector<std::string> PKCS12KeyStore::findApplicationDataPath(const std::string& sub1,
                                                                 const std::string& sub2) {
    std::string folder = keyStoreFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!sub1.empty()) folder = joinPath(folder, sub1);
    if (!sub2.empty()) folder = joinPath(folder, sub2);
    return {folder};
}

std::shared_ptr<std::mutex> PKCS12KeyStore::userFileMutex(const std::string& userFolder) {
    // One lock per user folder for the life of the process: a handful of
    // users, so the map stays small.
    static std::mutex mapLock;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> guard(mapLock);
    std::shared_ptr<std::mutex>& lock = locks[userFolder];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

std::recursive_mutex& PKCS12KeyStore::tpFileMutex() {
    static std::recursive_mutex lock;
    return lock;
}

// ---- scans -----------------------------------------------------------------

PKCS12KeyStore::ListPtr PKCS12KeyStore::publish(ListPtr list, bool partners) {
    std::lock_guard<std::mutex> guard(stateMutex());
    publishedList(partners) = list;
    return list;
}

PKCS12KeyStore::ListPtr PKCS12KeyStore::fileList() {
    std::lock_guard<std::mutex> guard(stateMutex());
    return publishedList(false);
}

PKCS12KeyStore::ListPtr PKCS12KeyStore::tpList() {
    std::lock_guard<std::mutex> guard(stateMutex());
    return publishedList(true);
}

int PKCS12KeyStore::readPartnerSource(const std::string& path, std::string& content, std::string& refusal) {
    content.clear();
    refusal.clear();
    // Checked on the opened file itself, so that what is read is what was
    // checked even in a folder where others may rename and replace files.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) refusal = "a symbolic link, not a regular file";
        return error;
    }
    struct stat info;
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "not a regular file";
    } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        refusal = "owned by another user";
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        refusal = "writable by others";
    } else if (info.st_size > kMaxKeyFileSize) {
        refusal = "too large for a partner file";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = errno;
            if (n <= 0) break;
            content.append(buffer, static_cast<size_t>(n));
            if (content.size() > static_cast<size_t>(kMaxKeyFileSize)) {
                refusal = "too large for a partner file";
                break;
            }
        }
    }
    ::close(fd);
    if (!refusal.empty()) error = EPERM;
    if (error != 0) content.clear();
    return error;
}

void PKCS12KeyStore::provisionPartnerFile(const std::string& target) {
    std::lock_guard<std::recursive_mutex> writer(tpFileMutex());
    // Another request may have provisioned (and already edited) it meanwhile.
    if (exists(target)) return;
    Message::info("Parnter Cert. Not Exist, Copy TP Cert. : %s", target.c_str());
    // Only a file that no other user can have planted or changed becomes the
    // list of certificates every signature is checked against.
    std::string source, content;
    bool found = false;
    for (const char* candidate : {"TP.pfx", "../TP.pfx"}) {
        source = candidate;
        std::string refusal;
        const int error = readPartnerSource(source, content, refusal);
        if (error == 0) {
            found = true;
            break;
        }
        if (error == ENOENT) continue;
        const std::string absolute = Poco::Path(source).absolute().toString();
        Message::info("Skip TP Cert. candidate %s : %s", absolute.c_str(),
                      refusal.empty() ? std::strerror(error) : refusal.c_str());
    }
    if (!found) {
        Message::raise("EM0020", "Can't Find TP.pfx : %s", Poco::Path(source).absolute().toString().c_str());
    }
    Message::info("Start Copy TP Cert.: %s --> %s", source.c_str(), target.c_str());
    // A copy that cannot be written leaves no partial partner file behind.
    const bool written = AtomicFile::write(target, content);
    forgetContent(target);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", target.c_str());
    }
}

std::string PKCS12KeyStore::preparePartnerFile() {
    const std::string folder = findApplicationDataPath().front();
    makeFolders(folder);
    const std::string tp = joinPath(folder, "TP.pfx");
    Message::info("Read Parnter Cert. Path:  %s", tp.c_str());
    if (!exists(tp)) provisionPartnerFile(tp);
    return tp;
}

PKCS12KeyStore::ListPtr PKCS12KeyStore::getAllUsers() {
    auto list = std::make_shared<List>();
    try {
        const std::vector<std::string> folders = findApplicationDataPath();
        Message::info("讀取軟體憑證位置數量: %d", static_cast<int>(folders.size()));
        for (const std::string& folder : folders) {
            Message::info("讀取軟體憑證位置: %s", folder.c_str());
            struct stat info;
            // A key store folder that does not exist yet holds no users.
            if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
            refuseIfOthersMayChange(folder, info);
            const std::string tp = joinPath(folder, "TP.pfx");
            const std::shared_ptr<const std::vector<std::string>> candidates = userCandidates(folder, info);
            for (const std::string& user : *candidates) {
                const std::string subFolder = joinPath(folder, user);
                struct stat sub;
                // A dangling link or an entry that vanished is no user folder.
                if (::stat(subFolder.c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) continue;
                std::string auth = joinPath(subFolder, "Auth_" + user + ".pfx");
                std::string conf = joinPath(subFolder, "Conf_" + user + ".pfx");
                if (!exists(auth)) {
                    auth = joinPath(subFolder, user + ".pfx");
                    if (!exists(auth)) continue;
                }
                if (!exists(conf)) conf = auth;
                Message::info("Read User Cert. Path:  %s", auth.c_str());
                Message::info("Read Parnter Cert. Path:  %s", tp.c_str());
                if (!exists(tp)) provisionPartnerFile(tp);
                auto entry = std::make_shared<PKCS12KeyStore>();
                entry->_authPath = auth;
                entry->_confPath = conf;
                entry->_tpPath = tp;
                entry->_userName = user;
                entry->_refusal = refusalLine(subFolder, sub);
                list->push_back(std::move(entry));
            }
        }
    } catch (...) {
        publish(list, false);
        throw;
    }
    return publish(list, false);
}

PKCS12KeyStore::ListPtr PKCS12KeyStore::getAllTpCert() {
    auto list = std::make_shared<List>();
    try {
        std::set<std::string> seen;
        const std::vector<std::string> folders = findApplicationDataPath();
        Message::info("讀取軟體憑證位置數量: %d", static_cast<int>(folders.size()));
        for (const std::string& folder : folders) {
            Message::info("讀取軟體憑證位置: %s", folder.c_str());
            const std::string tp = joinPath(folder, "TP.pfx");
            if (!exists(tp)) provisionPartnerFile(tp);
            std::unique_ptr<PKCS12KeyStore> file = getP12Instance(tp, "");
            // One folder: the list of this version of its partner file, made
            // once and handed to every scan while the version stands.
            if (folders.size() == 1 && file->_content) {
                const PlainFileContent& content = *file->_content;
                std::call_once(content.entriesMade,
                               [&] { content.entries = partnerEntries(tp, file->certificateList(), seen); });
                return publish(content.entries, true);
            }
            const ListPtr entries = partnerEntries(tp, file->certificateList(), seen);
            list->insert(list->end(), entries->begin(), entries->end());
        }
    } catch (...) {
        publish(list, true);
        throw;
    }
    return publish(list, true);
}

PKCS12KeyStore::ListPtr PKCS12KeyStore::partnerEntries(const std::string& tp, STACK_OF(X509) * certificates,
                                                       std::set<std::string>& seen) {
    auto list = std::make_shared<List>();
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (!certificate) continue;
        X509Parser parser(certificate, "PKCS12");
        if (!seen.insert(parser.serialHex()).second) continue;
        auto entry = std::make_shared<PKCS12KeyStore>();
        entry->_path = tp;
        entry->_tpPath = tp;
        entry->_cert = ossl::share(certificate);
        entry->_publicKey.reset(X509_get_pubkey(certificate));
        entry->_subjectRevLine = parser.subjectRevLine();
        entry->_subjectCN = parser.subjectCN();
        entry->_serialHex = parser.serialHex();
        entry->_notBefore = parser.notBefore();
        entry->_notAfter = parser.notAfter();
        entry->_isCA = X509_check_ca(certificate) != 0;
        entry->_dataEncipherment = parser.dataEncipherment();
        entry->_digitalSignature = parser.digitalSignature();
        list->push_back(std::move(entry));
    }
    ERR_clear_error();
    return list;
}

// ---- opened files ------------------------------------------------------------

std::unique_ptr<PKCS12KeyStore> PKCS12KeyStore::getP12Instance(const std::string& path,
                                                               const std::string& password) {
    static std::once_flag setUp;
    std::call_once(setUp, [] {
        Message::info(
            "載入所需模組:OpenSSL_add_all_algorithms, OpenSSL_add_all_ciphers, OpenSSL_add_all_digests");
        CryptoSetup::init();
    });
    Message::info("讀取PKCS12檔案:%s", path.c_str());
    // A change of the key store's files that a crash cut short is finished
    // (or undone) before anything in their folder is read. A key file may be
    // a link to a file elsewhere, whose changes are journaled there, beside
    // it: that folder is put right too, as far as that file goes. Other
    // folders outside the key store are not ours to tidy.
    const std::string folder = AtomicFile::parentFolder(path);
    const std::string keyStore = keyStoreFolder();
    if (!path.empty() && (folder == keyStore || AtomicFile::parentFolder(folder) == keyStore)) {
        AtomicFile::recoverOnce(folder);
        AtomicFile::recoverFileOnce(path);
    }

    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        Message::raise("EM0004", "憑證不存在:%s", path.c_str());
    }
    // The mode bit itself: root could read the file regardless.
    if (!(info.st_mode & S_IRUSR)) {
        Message::raise("EM0068", "憑證無法讀取, 無讀取權限:%s", path.c_str());
    }
    refuseUnsafePlaces(path, info, keyStore);
    // OpenSSL takes the password as a C string: one with a NUL inside would
    // be cut there, and its first part would open the file.
    if (password.find('\0') != std::string::npos) Message::raise("EM0006", "憑證密碼錯誤:%s", path.c_str());
    // Refused guessers are turned away before the file is even read.
    PasswordGuard::Attempt attempt(path);
    const bool plain = password.empty();
    // A file without a secret is decrypted once per version: while its
    // stamps name a version we know, its certificates and their store are
    // handed out again, and once that version is settled the file is not
    // even read.
    KeptFilePtr kept = plain ? keptFile(path) : nullptr;
    if (kept && kept->key != FileKey(info)) kept.reset();
    PlainFileContentPtr shared = kept && kept->settled ? kept->content : nullptr;

    ossl::Pkcs12Ptr p12;
    ossl::PkeyPtr privateKey;
    ossl::X509Ptr certificate;
    ossl::X509StackPtr certificateList;
    if (!shared) {
        const timespec lookedAt = now();
        std::string content;
        struct stat opened {};
        bool stable = false;
        ++fileReads;
        const int readError = readWhole(path, kMaxKeyFileSize, content, opened, stable);
        if (readError == EFBIG) {
            // Not damage but a file this service does not read: say so, with
            // its size, so that whoever wrote it can tell.
            Message::warning("PKCS12檔案過大:%s, %lld bytes (at most %lld are read)", path.c_str(),
                             static_cast<long long>(opened.st_size), static_cast<long long>(kMaxKeyFileSize));
            Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
        }
        if (readError != 0) {
            Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
        }
        // What was read is what was checked, even if the name was swapped meanwhile.
        refuseIfOthersMayChange(path, opened);
        // A new version of a file without a secret is decrypted by one
        // request; those that read it meanwhile wait and take its content,
        // so that what is made from a version is made once.
        std::unique_lock<std::mutex> parsing;
        if (plain && stable && !(kept && FileKey(opened) == kept->key && content == kept->bytes)) {
            parsing = std::unique_lock<std::mutex>(plainParseMutex());
            kept = keptFile(path);
        }
        if (kept && stable && FileKey(opened) == kept->key && (kept->settled || content == kept->bytes)) {
            shared = kept->content;
            if (!kept->settled && settledAt(kept->key, lookedAt))
                keepContent(path, kept->key, lookedAt, content, shared);
        } else {
            const unsigned char* der = reinterpret_cast<const unsigned char*>(content.data());
            p12.reset(d2i_PKCS12(nullptr, &der, static_cast<long>(content.size())));
            if (!p12) {
                ERR_clear_error();
                Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
            }
            EVP_PKEY* key = nullptr;
            X509* cert = nullptr;
            STACK_OF(X509)* others = nullptr;
            ++decryptions;
            const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &others);
            privateKey.reset(key);
            certificate.reset(cert);
            certificateList.reset(others);
            if (parsed != 1) {
                ERR_clear_error();
                attempt.wrongPassword();
                Message::raise("EM0006", "憑證密碼錯誤:%s", path.c_str());
            }
            if (!certificateList) certificateList.reset(sk_X509_new_null());
            // Nothing secret is kept: only files that hold certificates alone.
            if (plain && !privateKey && !certificate && certificateList) {
                shared = makeContent(certificateList.get());
                certificateList.reset();
                if (stable) keepContent(path, FileKey(opened), lookedAt, content, shared);
            }
        }
    }
    attempt.rightPassword();
    if (shared) {
        // The list is the request's own to edit; the store is shared until
        // the request adds to it (addTrustCert).
        certificateList.reset(sk_X509_new_reserve(nullptr, static_cast<int>(shared->certificates.size())));
        for (const ossl::X509Ptr& one : shared->certificates) {
            ossl::X509Ptr reference = ossl::share(one.get());
            if (certificateList && sk_X509_push(certificateList.get(), reference.get()) > 0)
                reference.release();
        }
    }
    if (!certificateList) {
        ERR_clear_error();
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    }
    ERR_clear_error();

    auto file = std::make_unique<PKCS12KeyStore>();
    if (!password.empty()) {
        if (!privateKey) {
            Message::raise("EM0025", "憑證內無金鑰:%s", path.c_str());
        }
        if (!certificate) {
            Message::raise("EM0070", "憑證讀取失敗，憑證尚未發回:%s", path.c_str());
        }
        const int nid = X509_get_signature_nid(certificate.get());
        const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
        if (!name) {
            Message::raise("EM0044", "取得憑證簽章演算法失敗:%s", path.c_str());
        }
        file->_sigAlg = nid;
        Message::info("P12檔案alogrithm=%x, %s", static_cast<unsigned>(nid), name);
        file->_publicKey.reset(X509_get_pubkey(certificate.get()));
        ERR_clear_error();
    }
    file->_p12 = std::move(p12);
    file->_privateKey = std::move(privateKey);
    file->_cert = std::move(certificate);
    file->_certList = std::move(certificateList);
    file->_storeShared = static_cast<bool>(shared);
    file->_content = shared;
    file->_path = path;
    file->_password = password;
    if (file->_p12 && file->_privateKey) file->_openedWith = password;
    return file;
}

namespace {

// True when `der`, opened with `password` as getP12Instance opens it, gives
// `key` and `certificate`.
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

std::string PKCS12KeyStore::encoded(const std::string& friendlyName) const {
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
    if (der.size() > static_cast<size_t>(kMaxKeyFileSize)) {
        std::vector<std::string> lines{
            Message::error("PKCS12檔案過大:%s, %zu bytes (at most %lld are written)", _path.c_str(),
                           der.size(), static_cast<long long>(kMaxKeyFileSize))};
        lines.push_back(Message::error("建立憑證失敗"));
        throw ServiceError("EM0031", nullptr, std::move(lines));
    }
    return der;
}

std::string PKCS12KeyStore::fromCertificateList(const std::string& name) const {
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

bool PKCS12KeyStore::savePKCS12(const std::string& path, const std::string& friendlyName) {
    const std::string der = encoded(friendlyName);
    const bool written = AtomicFile::write(path, der);
    forgetContent(path);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", path.c_str());
    }
    if (_password.empty() && !_privateKey && !_cert) keepWritten(path, der, _certList.get());
    Message::info("寫入PKCS12檔案:%s", path.c_str());
    return true;
}

unsigned long PKCS12KeyStore::parseCount() { return decryptions.load(); }

unsigned long PKCS12KeyStore::readCount() { return fileReads.load(); }

void PKCS12KeyStore::saveTogether(const std::vector<PKCS12KeyStore*>& files) {
    std::vector<AtomicFile::Change> changes;
    std::set<std::string> paths;
    for (PKCS12KeyStore* file : files) {
        if (!file || !paths.insert(file->path()).second) continue;
        AtomicFile::Change change;
        change.path = file->path();
        change.data = file->encoded("");
        changes.push_back(std::move(change));
    }
    // Every file is copied aside before any is changed: a failed backup
    // leaves all files as they were, and the backups are what a change cut
    // short by a crash is undone from.
    for (AtomicFile::Change& change : changes) {
        if (!backupFile(change.path, change.backup))
            Message::raise("EM0096", "檔案無寫入權限:%s", change.backup.c_str());
    }
    const bool written = AtomicFile::writeTogether(changes);
    for (const AtomicFile::Change& change : changes) forgetContent(change.path);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", changes.empty() ? "" : changes[0].path.c_str());
    }
    for (const AtomicFile::Change& change : changes) Message::info("寫入PKCS12檔案:%s", change.path.c_str());
}

namespace {

void recoverLinkedFile(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) AtomicFile::recoverFile(path);
}

}  // namespace

void PKCS12KeyStore::recoverKeyStore() {
    const std::string folder = keyStoreFolder();
    Poco::File folderFile(folder);
    if (!folderFile.exists() || !folderFile.isDirectory()) return;
    AtomicFile::recover(folder);
    // The files the service reads may be links to files elsewhere, and a
    // user's folder a link to a folder elsewhere (the user scan follows
    // both): their changes are journaled where the files really are.
    recoverLinkedFile(joinPath(folder, "TP.pfx"));
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        try {
            if (!it->isDirectory()) continue;
        } catch (const Poco::Exception&) {
            continue;  // a dangling link or an entry that vanished is no user folder
        }
        const std::string user = it.name();
        const std::string userFolder = joinPath(folder, user);
        AtomicFile::recover(userFolder);
        for (const std::string& name : {"Auth_" + user + ".pfx", "Conf_" + user + ".pfx", user + ".pfx"})
            recoverLinkedFile(joinPath(userFolder, name));
    }
}

bool PKCS12KeyStore::addTrustCert(X509* certificate) {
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

bool PKCS12KeyStore::removeTrustCert(X509* certificate) {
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

// ---- names of partners ------------------------------------------------------------

namespace {

// The certificates of a PEM text; false when a block is not a certificate
// or there are more than `limit`.
bool pemCertificates(const std::string& text, size_t limit, ossl::X509StackPtr& out) {
    out.reset(sk_X509_new_null());
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!out || !bio) return false;
    for (;;) {
        ossl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        if (static_cast<size_t>(sk_X509_num(out.get())) >= limit ||
            !sk_X509_push(out.get(), certificate.get()))
            return false;
        certificate.release();
    }
    // The text ends where no further block begins; anything else is damage.
    const unsigned long last = ERR_peek_last_error();
    const bool clean = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return clean;
}

// The record of deleted partners beside the partner file `tpPath`, one
// version read and parsed once like the partner file itself; null when
// there is none.
PlainFileContentPtr deletedRecord(const std::string& tpPath, std::string* bytes = nullptr) {
    const std::string path = PKCS12KeyStore::deletedRecordPath(tpPath);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return nullptr;
        Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    }
    refuseIfOthersMayChange(path, info);
    KeptFilePtr kept = keptFile(path);
    if (kept && kept->key != FileKey(info)) kept.reset();
    if (kept && kept->settled && !bytes) return kept->content;
    const timespec lookedAt = now();
    std::string content;
    struct stat opened {};
    bool stable = false;
    const int error = readWhole(path, kMaxKeyFileSize, content, opened, stable);
    if (error == EFBIG) Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    if (error != 0) Message::raise("EM0069", "憑證無法讀取, 無法開啟檔案:%s", path.c_str());
    refuseIfOthersMayChange(path, opened);
    if (bytes) *bytes = content;
    if (kept && stable && FileKey(opened) == kept->key && (kept->settled || content == kept->bytes)) {
        if (!kept->settled && settledAt(kept->key, lookedAt))
            keepContent(path, kept->key, lookedAt, content, kept->content);
        return kept->content;
    }
    ossl::X509StackPtr certificates;
    if (!pemCertificates(content, PKCS12KeyStore::MAX_DELETED_PARTNERS, certificates))
        Message::raise("EM0043", "憑證金鑰毀損:%s", path.c_str());
    PlainFileContentPtr made = makeContent(certificates.get());
    if (stable) keepContent(path, FileKey(opened), lookedAt, content, made);
    return made;
}

std::vector<X509*> certificatesOf(const PlainFileContentPtr& content) {
    std::vector<X509*> list;
    if (content)
        for (const ossl::X509Ptr& certificate : content->certificates) list.push_back(certificate.get());
    return list;
}

}  // namespace

std::string PKCS12KeyStore::deletedRecordPath(const std::string& tpPath) {
    return joinPath(AtomicFile::parentFolder(tpPath), "TP-deleted.pem");
}

bool PKCS12KeyStore::keepDeleted(const std::string& tpPath, X509* certificate) {
    if (!certificate) return true;
    std::lock_guard<std::recursive_mutex> writer(tpFileMutex());
    std::string text;
    const PlainFileContentPtr record = deletedRecord(tpPath, &text);
    for (X509* kept : certificatesOf(record))
        if (X509_cmp(kept, certificate) == 0) return true;
    if (record && record->certificates.size() >= MAX_DELETED_PARTNERS) return false;
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    char* pem = nullptr;
    long length = 0;
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1 ||
        (length = BIO_get_mem_data(bio.get(), &pem)) <= 0)
        throw std::bad_alloc();
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(pem, static_cast<size_t>(length));
    if (text.size() > static_cast<size_t>(kMaxKeyFileSize)) return false;
    const std::string path = deletedRecordPath(tpPath);
    const bool written = AtomicFile::write(path, text);
    forgetContent(path);
    if (!written) Message::raise("EM0096", "檔案無寫入權限:%s", path.c_str());
    Message::info("記錄刪除的交易夥伴憑證:%s", X509Parser(certificate).subjectOneLine().c_str());
    return true;
}

std::shared_ptr<const PartnerNames> PKCS12KeyStore::partnerNames() const {
    const PlainFileContentPtr deleted = deletedRecord(_path);
    if (!_content || _edited)
        return std::make_shared<const PartnerNames>(_certList.get(), certificatesOf(deleted));
    // Made once per version of both files; requests that come meanwhile wait
    // for it rather than make their own.
    std::lock_guard<std::mutex> guard(_content->namesLock);
    if (!_content->names || _content->namesDeleted != deleted) {
        _content->names = std::make_shared<const PartnerNames>(_certList.get(), certificatesOf(deleted));
        _content->namesDeleted = deleted;
    }
    return _content->names;
}

X509_STORE* PKCS12KeyStore::store() const {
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

std::shared_ptr<const void> PKCS12KeyStore::version() const {
    if (_edited) return nullptr;
    return _content;
}

bool PKCS12KeyStore::backupPath(const std::string& path, std::string& out) {
    std::string stamp;
    V49Util::getYYYYMMDDHHMMSS(stamp);
    out = path + "." + stamp;
    Message::info("計算備份位置:%s ", out.c_str());
    return true;
}

bool PKCS12KeyStore::copyfile(const std::string& source, const std::string& target) {
    Message::info("檔案備份:%s --> %s", source.c_str(), target.c_str());
    std::string content;
    const bool copied =
        AtomicFile::read(source, content, kMaxKeyFileSize) == 0 && AtomicFile::write(target, content);
    forgetContent(target);
    if (!copied) {
        Message::warning("檔案備份失敗:%s --> %s", source.c_str(), target.c_str());
        return false;
    }
    return true;
}

bool PKCS12KeyStore::backupFile(const std::string& path, std::string& backup) {
    std::string base;
    backupPath(path, base);
    backup = base;
    std::string content;
    if (AtomicFile::read(path, content, kMaxKeyFileSize) != 0) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (attempt > 0) backup = base + "-" + std::to_string(attempt);
        bool taken = false;
        Message::info("檔案備份:%s --> %s", path.c_str(), backup.c_str());
        if (AtomicFile::create(backup, content, taken)) return true;
        if (!taken) break;
    }
    Message::warning("檔案備份失敗:%s --> %s", path.c_str(), backup.c_str());
    return false;
}

// ---- listings ------------------------------------------------------------------

std::string& PKCS12KeyStore::toJson(std::string& out) const {
    bool first = true;
    out += '{';
    V49Util::appendJsonMember(out, first, "filename", _userName);
    out += '}';
    return out;
}

std::string& PKCS12KeyStore::toTpJson(std::string& out) const {
    bool first = true;
    out += '{';
    V49Util::appendJsonMember(out, first, "subject", _subjectRevLine);
    V49Util::appendJsonMember(out, first, "subjectCn", _subjectCN);
    V49Util::appendJsonMember(out, first, "serialNo", _serialHex);
    V49Util::appendJsonMember(out, first, "notBefore", _notBefore);
    V49Util::appendJsonMember(out, first, "notAfter", _notAfter);
    V49Util::appendJsonMember(out, first, "isCA", flag(_isCA));
    out += '}';
    return out;
}

std::string& PKCS12KeyStore::listToJson(std::string& out) {
    ListPtr users = getAllUsers();
    return listToJson(out, *users);
}

std::string& PKCS12KeyStore::listToJson(std::string& out, const List& users) {
    out += '[';
    bool first = true;
    for (const Entry& user : users) {
        if (!user) continue;
        // Opening its files fails, with the same line.
        if (!user->_refusal.empty()) {
            Message::warning("%s", user->_refusal.c_str());
            logRefusal(user->_refusal);
            continue;
        }
        if (!first) out += ",\n";
        first = false;
        user->toJson(out);
    }
    out += ']';
    Message::info("產生檔案清單: \n%s", out.c_str());
    return out;
}

std::string& PKCS12KeyStore::listTpToJson(std::string& out, const std::string& usage) {
    ListPtr partners = getAllTpCert();
    return listTpToJson(out, usage, *partners);
}

std::string& PKCS12KeyStore::listTpToJson(std::string& out, const std::string& usage, const List& partners) {
    out += '[';
    bool first = true;
    for (const Entry& partner : partners) {
        if (!partner) continue;
        if (!usage.empty()) {
            if (partner->_isCA) continue;
            if (usage == "Auth" ? !partner->_digitalSignature : !partner->_dataEncipherment) continue;
        }
        if (!first) out += ",\n";
        first = false;
        partner->toTpJson(out);
    }
    out += ']';
    Message::info("產生交易夥伴清單: \n%s", out.c_str());
    return out;
}

std::string& PKCS12KeyStore::listUserTpToJson(std::string& out, STACK_OF(X509) * certificates) {
    std::vector<X509*> list;
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i)
        list.push_back(sk_X509_value(certificates, i));
    return listUserTpToJson(out, list);
}

std::string& PKCS12KeyStore::listUserTpToJson(std::string& out, const std::vector<X509*>& certificates) {
    out += '[';
    bool firstObject = true;
    std::set<std::string> written;
    for (X509* certificate : certificates) {
        if (!certificate) continue;
        X509Parser parser(certificate, "PKCS12");
        if (!written.insert(parser.serialHex()).second) continue;
        const bool conf = parser.dataEncipherment();
        const bool auth = parser.digitalSignature();
        std::string usage;
        if (auth && conf)
            usage = "Signature, Encipherment";
        else if (auth)
            usage = "Signature";
        else if (conf)
            usage = "Encipherment";
        if (!firstObject) out += ",\n";
        firstObject = false;
        bool first = true;
        out += '{';
        V49Util::appendJsonMember(out, first, "subject", parser.subjectRevLine());
        V49Util::appendJsonMember(out, first, "subjectCn", parser.subjectCN());
        V49Util::appendJsonMember(out, first, "serialNo", parser.serialHex());
        V49Util::appendJsonMember(out, first, "notBefore", parser.notBefore());
        V49Util::appendJsonMember(out, first, "notAfter", parser.notAfter());
        V49Util::appendJsonMember(out, first, "issuer", parser.issuerRevLine());
        V49Util::appendJsonMember(out, first, "issuerCn", parser.issuerCN());
        V49Util::appendJsonMember(out, first, "isConf", flag(conf));
        V49Util::appendJsonMember(out, first, "isAuth", flag(auth));
        V49Util::appendJsonMember(out, first, "isCA", flag(X509_check_ca(certificate) != 0));
        V49Util::appendJsonMember(out, first, "usage", usage);
        out += '}';
    }
    out += ']';
    ERR_clear_error();
    return out;
}
