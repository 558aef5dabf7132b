#include "pki/KeyStoreFolder.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "base/Platform.h"
#include "base/ServiceError.h"
#include "pki/FileVersion.h"
#include "pki/PartnerFileCache.h"
#include "pki/Pkcs12File.h"

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Makes `folder` and any missing parents, owner-only.
void makeFolders(const std::string& folder) {
    const int error = AtomicFile::makeFolders(folder);
    if (error != 0) throw Poco::CreateFileException("cannot make the key store folder", folder, error);
}

// Partner entries of `certificates` (of the partner file `tp`), the first
// certificate of each serial number.
PartnerListPtr partnerEntries(const std::string& tp, STACK_OF(X509) * certificates) {
    std::set<std::string> seen;
    auto list = std::make_shared<PartnerList>();
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (!certificate) continue;
        auto entry = std::make_shared<const PartnerEntry>(tp, certificate);
        if (!seen.insert(entry->serialHex()).second) continue;
        list->push_back(std::move(entry));
    }
    return list;
}

void recoverLinkedFile(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) AtomicFile::recoverFile(path);
}

}  // namespace

// ---- the object -------------------------------------------------------------------

// The names in a key store folder that may be users: its sub-folders and
// links (a link may lead to a folder), in the order the folder lists them.
// A folder with a hundred thousand other files is walked once while it stays
// as it was, not on every request.
struct KeyStoreFolder::FolderWalk {
    FileVersion version;
    bool settled = false;
    std::shared_ptr<const std::vector<std::string>> names;
};

namespace {
constexpr size_t kMaxKeptWalks = 8;
}

KeyStoreFolder::KeyStoreFolder(const Settings& settings, PasswordGuard& guard, Poco::Logger* warningLog,
                               AtomicFile::Faults faults)
    : _folder(settings.keyStoreFolder),
      _partnerEditsByPages(settings.partnerEditsByPages),
      _guard(guard),
      _warningLog(warningLog),
      _faultTable(std::move(faults)),
      _faults(_faultTable.stopsHalfWay || _faultTable.step ||
                      _faultTable.crashAt != AtomicFile::CrashPoint::NONE
                  ? &_faultTable
                  : nullptr),
      _users(std::make_shared<const UserList>()),
      _partners(std::make_shared<const PartnerList>()) {}

// Runs a scan into a new list and publishes what it returns (the list itself
// when null); a scan that throws publishes what it found until then.
template <typename Entry>
std::shared_ptr<const std::vector<Entry>> KeyStoreFolder::scanAndPublish(
    std::shared_ptr<const std::vector<Entry>>& published,
    const std::function<std::shared_ptr<const std::vector<Entry>>(std::vector<Entry>&)>& scan) const {
    auto list = std::make_shared<std::vector<Entry>>();
    std::shared_ptr<const std::vector<Entry>> result;
    try {
        result = scan(*list);
    } catch (...) {
        std::lock_guard<std::mutex> guard(_listLock);
        published = list;
        throw;
    }
    if (!result) result = list;
    std::lock_guard<std::mutex> guard(_listLock);
    published = result;
    return result;
}

// The key store folder, named on the console as a scan starts.
std::string KeyStoreFolder::announceScan() const {
    const std::string folder = pathTo();
    Message::info("讀取軟體憑證位置數量: %d", 1);
    Message::info("讀取軟體憑證位置: %s", folder.c_str());
    return folder;
}

void KeyStoreFolder::refuseIfOthersMayChangeFolder(const std::string& folder) const {
    struct stat info;
    if (::stat(folder.c_str(), &info) == 0) refuseIfOthersMayChange(folder, info);
}

// The candidates of `folder`, whose state is `info`: kept from an earlier
// walk of that very version once it is settled, else walked now. Throws
// Poco::OpenFileException for a folder that cannot be read.
std::shared_ptr<const std::vector<std::string>> KeyStoreFolder::userCandidates(
    const std::string& folder, const struct stat& info) const {
    const timespec lookedAt = FileVersion::now();
    const FileVersion version(info);
    {
        std::lock_guard<std::mutex> guard(_walkLock);
        auto it = _walks.find(folder);
        if (it != _walks.end() && it->second->settled && it->second->version == version)
            return it->second->names;
    }
    auto names = std::make_shared<std::vector<std::string>>();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw Poco::OpenFileException("cannot read the key store folder", folder, errno);
    ++_folderWalks;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool candidate = entry->d_type == DT_DIR || entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat one;
            candidate = ::lstat(join(folder, name).c_str(), &one) == 0 &&
                        (S_ISDIR(one.st_mode) || S_ISLNK(one.st_mode));
        }
        if (candidate) names->push_back(name);
    }
    ::closedir(dir);
    // Kept only when the folder did not change while it was walked.
    struct stat after;
    if (::stat(folder.c_str(), &after) == 0 && FileVersion(after) == version) {
        std::lock_guard<std::mutex> guard(_walkLock);
        if (_walks.size() >= kMaxKeptWalks && !_walks.count(folder)) _walks.clear();
        _walks.insert_or_assign(folder, std::make_shared<const FolderWalk>(
                                            FolderWalk{version, version.settledAt(lookedAt), names}));
    }
    return names;
}

// ---- settings ----------------------------------------------------------------

std::string KeyStoreFolder::folderFor(const std::string& setting) {
    std::string folder = setting;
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

// ---- paths ---------------------------------------------------------------------

std::string KeyStoreFolder::join(std::string folder, const std::string& name) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return name;
    return folder == "/" ? folder + name : folder + "/" + name;
}

std::string KeyStoreFolder::pathTo(const std::string& sub1, const std::string& sub2) const {
    std::string folder = path();
    if (!sub1.empty()) folder = join(folder, sub1);
    if (!sub2.empty()) folder = join(folder, sub2);
    return folder;
}

// ---- locks ---------------------------------------------------------------------

std::shared_ptr<std::mutex> KeyStoreFolder::userFileLock(const std::string& userFolder) const {
    // One lock per user folder for the life of the object: a handful of
    // users, so the map stays small.
    std::lock_guard<std::mutex> guard(_userLocksLock);
    std::shared_ptr<std::mutex>& lock = _userLocks[userFolder];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// ---- who may change what ------------------------------------------------------

// A file or folder of the key store that another account could change is
// not used: its keys could be another's, its partners could name anyone.
// The refusal says what to do, on the console, in the log and to the page.
std::string KeyStoreFolder::refusalLine(const std::string& path, const struct stat& info) {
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

void KeyStoreFolder::logRefusal(const std::string& line) const {
    if (_warningLog) _warningLog->warning(line);
}

void KeyStoreFolder::refuseIfOthersMayChange(const std::string& path, const struct stat& info) const {
    const std::string line = refusalLine(path, info);
    if (line.empty()) return;
    logRefusal(line);
    std::vector<std::string> lines{Message::error("憑證無法讀取, 無讀取權限:%s", path.c_str())};
    lines.push_back(Message::error("%s", line.c_str()));
    throw ServiceError("EM0068", nullptr, std::move(lines));
}

void KeyStoreFolder::refuseUnsafePlaces(const std::string& path, const struct stat& info,
                                        const std::string& keyStore) const {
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

// ---- the partner file -----------------------------------------------------------

int KeyStoreFolder::readPartnerSource(const std::string& path, std::string& content, std::string& refusal) {
    refusal.clear();
    // Checked on the opened file itself, so that what is read is what was
    // checked even in a folder where others may rename and replace files.
    AtomicFile::ReadState state;
    const int error = AtomicFile::read(path, content, Pkcs12File::MAX_FILE_SIZE, state, false);
    if (error == ELOOP) refusal = "a symbolic link, not a regular file";
    if (state.opened) {
        const struct stat& info = state.info;
        if (!S_ISREG(info.st_mode))
            refusal = "not a regular file";
        else if (info.st_uid != ::geteuid() && info.st_uid != 0)
            refusal = "owned by another user";
        else if (info.st_mode & (S_IWGRP | S_IWOTH))
            refusal = "writable by others";
        else if (error == EFBIG)
            refusal = "too large for a partner file";
    }
    if (!refusal.empty() && error != ELOOP) {
        content.clear();
        return EPERM;
    }
    return error;
}

void KeyStoreFolder::provisionPartnerFile(const std::string& target) const {
    std::lock_guard<std::recursive_mutex> writer(partnerFileLock());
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
    const bool written = AtomicFile::write(target, content, _faults);
    PartnerFileCache::forget(target);
    if (!written) {
        Message::raise("EM0096", "檔案無寫入權限:%s", target.c_str());
    }
}

std::string KeyStoreFolder::preparePartnerFile() const {
    const std::string folder = pathTo();
    makeFolders(folder);
    const std::string tp = join(folder, "TP.pfx");
    Message::info("Read Parnter Cert. Path:  %s", tp.c_str());
    if (!exists(tp)) provisionPartnerFile(tp);
    return tp;
}

// ---- scans -----------------------------------------------------------------

UserListPtr KeyStoreFolder::latestUsers() const {
    std::lock_guard<std::mutex> guard(_listLock);
    return _users;
}

PartnerListPtr KeyStoreFolder::latestPartners() const {
    std::lock_guard<std::mutex> guard(_listLock);
    return _partners;
}

UserListPtr KeyStoreFolder::scanUsers() const {
    return scanAndPublish<UserEntryPtr>(_users, [this](UserList& list) -> UserListPtr {
        const std::string folder = announceScan();
        struct stat info;
        // A key store folder that does not exist yet holds no users.
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
        refuseIfOthersMayChange(folder, info);
        const std::string tp = join(folder, "TP.pfx");
        const std::shared_ptr<const std::vector<std::string>> candidates = userCandidates(folder, info);
        for (const std::string& user : *candidates) {
            const std::string subFolder = join(folder, user);
            struct stat sub;
            // A dangling link or an entry that vanished is no user folder.
            if (::stat(subFolder.c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) continue;
            std::string auth = join(subFolder, "Auth_" + user + ".pfx");
            std::string conf = join(subFolder, "Conf_" + user + ".pfx");
            if (!exists(auth)) {
                auth = join(subFolder, user + ".pfx");
                if (!exists(auth)) continue;
            }
            if (!exists(conf)) conf = auth;
            Message::info("Read User Cert. Path:  %s", auth.c_str());
            Message::info("Read Parnter Cert. Path:  %s", tp.c_str());
            if (!exists(tp)) provisionPartnerFile(tp);
            list.push_back(
                std::make_shared<const UserEntry>(auth, conf, tp, user, refusalLine(subFolder, sub)));
        }
        return nullptr;
    });
}

PartnerListPtr KeyStoreFolder::scanPartners() const {
    return scanAndPublish<PartnerEntryPtr>(_partners, [this](PartnerList&) -> PartnerListPtr {
        const std::string tp = join(announceScan(), "TP.pfx");
        if (!exists(tp)) provisionPartnerFile(tp);
        std::unique_ptr<Pkcs12File> file = Pkcs12File::open(*this, tp, "");
        const PlainFileContentPtr& content = file->sharedContent();
        if (!content) return partnerEntries(tp, file->certificateList());
        // The list of this version of the partner file, made once and handed
        // to every scan while the version stands.
        std::call_once(content->entriesMade,
                       [&] { content->entries = partnerEntries(tp, file->certificateList()); });
        return content->entries;
    });
}

// ---- recovery -------------------------------------------------------------------

void KeyStoreFolder::recover() const {
    const std::string folder = path();
    Poco::File folderFile(folder);
    if (!folderFile.exists() || !folderFile.isDirectory()) return;
    AtomicFile::recover(folder);
    // The files the service reads may be links to files elsewhere, and a
    // user's folder a link to a folder elsewhere (the user scan follows
    // both): their changes are journaled where the files really are.
    recoverLinkedFile(join(folder, "TP.pfx"));
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        try {
            if (!it->isDirectory()) continue;
        } catch (const Poco::Exception&) {
            continue;  // a dangling link or an entry that vanished is no user folder
        }
        const std::string user = it.name();
        const std::string userFolder = join(folder, user);
        AtomicFile::recover(userFolder);
        for (const std::string& name : {"Auth_" + user + ".pfx", "Conf_" + user + ".pfx", user + ".pfx"})
            recoverLinkedFile(join(userFolder, name));
    }
}
