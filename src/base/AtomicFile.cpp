#include "base/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include <openssl/evp.h>

#include "base/Message.h"
#include "base/Platform.h"
#include "base/V49Util.h"

namespace {

// Guarded by failLock; `failing` is read without it on every write.
std::atomic<bool> failing{false};
std::mutex failLock;
std::string failPrefix;

bool failsForTesting(const std::string& path) {
    if (!failing.load()) return false;
    std::lock_guard<std::mutex> guard(failLock);
    return !failPrefix.empty() && path.compare(0, failPrefix.size(), failPrefix) == 0;
}

std::atomic<AtomicFile::StepHook> stepHook{nullptr};

bool stepAllowed(AtomicFile::Step step) {
    AtomicFile::StepHook hook = stepHook.load();
    return !hook || hook(step);
}

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    // Closes now; false when the close reports an error (a late write error).
    bool close() {
        int fd = _fd;
        _fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int _fd;
};

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string AtomicFile::parentFolder(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int AtomicFile::makeFolders(const std::string& path) {
    if (path.empty()) return ENOENT;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    const std::string parent = parentFolder(path);
    if (parent != path && parent != "." && parent != "/") {
        const int error = makeFolders(parent);
        if (error != 0) return error;
    }
    if (::mkdir(path.c_str(), S_IRWXU) != 0) {
        const int error = errno;
        // Made meanwhile by someone else: theirs, left as it is.
        if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
        return error;
    }
    // The file mask may have taken bits from 0700; a folder of ours is exactly that.
    return ::chmod(path.c_str(), S_IRWXU) == 0 ? 0 : errno;
}

namespace {

// Writes `data` to a new owner-only temporary file beside `path`, flushed to
// disk; its name, or "" when that failed (nothing is left behind then).
std::string writeTemporary(const std::string& path, const std::string& data) {
    const std::string folder = AtomicFile::parentFolder(path);
    const std::string::size_type slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = (folder == "/" ? folder : folder + "/") + "." + name + ".tmpXXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::string();
    const std::string tempPath(temp.data());
    using Step = AtomicFile::Step;
    bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && stepAllowed(Step::TempCreated);
    const size_t half = data.size() / 2;
    ok = ok && writeAll(fd.get(), data.data(), half);
    if (ok && failsForTesting(path)) ok = false;
    ok = ok && stepAllowed(Step::HalfWritten);
    ok = ok && writeAll(fd.get(), data.data() + half, data.size() - half) && stepAllowed(Step::Written);
    ok = ok && Platform::syncToDisk(fd.get());
    ok = fd.close() && ok;
    ok = ok && stepAllowed(Step::Synced);
    if (!ok) {
        ::unlink(tempPath.c_str());
        return std::string();
    }
    return tempPath;
}

// Whether the file's own permissions let this user write it. The owner's
// write bit decides for the owner, even for root, which access() would let
// write anything: a key file the user made read-only stays as it is.
bool mayWrite(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    if (info.st_uid == ::geteuid()) return (info.st_mode & S_IWUSR) != 0;
    return ::access(path.c_str(), W_OK) == 0;
}

// Makes a rename or link in `folder` durable.
void syncFolder(const std::string& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) Platform::syncToDisk(dir.get());
}

}  // namespace

namespace {

// The file a write to `given` replaces: a symbolic link is followed (replacing
// the link itself would leave the file it names, and whoever reads through
// the link, with the old contents). False when it may not be replaced.
bool resolveTarget(const std::string& given, std::string& path) {
    path = given;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return true;
    if (S_ISLNK(info.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real) return false;
        path = real.get();
    }
    return mayWrite(path);
}

// Replaces `path` (resolved) with `data`; the caller holds the folder's lock.
bool replaceResolved(const std::string& path, const std::string& data) {
    const std::string tempPath = writeTemporary(path, data);
    if (tempPath.empty()) return false;
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    stepAllowed(AtomicFile::Step::Renamed);
    syncFolder(AtomicFile::parentFolder(path));
    return true;
}

// One lock per folder: writes of this process share it, a change of several
// files and a recovery take it alone, so that a recovery never mistakes the
// temporary file of a write in progress for one a crash left behind.
std::shared_ptr<std::shared_mutex> folderLock(const std::string& folder) {
    std::string key = folder;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (real) key = real.get();
    static std::mutex mapLock;
    static std::map<std::string, std::shared_ptr<std::shared_mutex>> locks;
    std::lock_guard<std::mutex> guard(mapLock);
    std::shared_ptr<std::shared_mutex>& lock = locks[key];
    if (!lock) lock = std::make_shared<std::shared_mutex>();
    return lock;
}

}  // namespace

bool AtomicFile::write(const std::string& given, const std::string& data) {
    std::string path;
    if (!resolveTarget(given, path)) return false;
    std::shared_ptr<std::shared_mutex> lock = folderLock(parentFolder(path));
    std::shared_lock<std::shared_mutex> guard(*lock);
    return replaceResolved(path, data);
}

bool AtomicFile::create(const std::string& path, const std::string& data, bool& exists) {
    exists = false;
    std::shared_ptr<std::shared_mutex> lock = folderLock(parentFolder(path));
    std::shared_lock<std::shared_mutex> guard(*lock);
    const std::string tempPath = writeTemporary(path, data);
    if (tempPath.empty()) return false;
    // link() never replaces an existing name: the complete file appears
    // under `path`, or nothing does.
    const bool linked = ::link(tempPath.c_str(), path.c_str()) == 0;
    exists = !linked && errno == EEXIST;
    ::unlink(tempPath.c_str());
    if (!linked) return false;
    syncFolder(parentFolder(path));
    return true;
}

int AtomicFile::read(const std::string& path, std::string& out, off_t limit) {
    // O_NONBLOCK: a FIFO or device planted under a file's name must not hang
    // the request; only regular files are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno ? errno : EIO;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return errno ? errno : EIO;
    if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (info.st_size > limit) return EFBIG;
    out.clear();
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (got == 0) break;
        if (static_cast<off_t>(out.size()) + got > limit) return EFBIG;
        out.append(buffer, static_cast<size_t>(got));
    }
    return 0;
}

void AtomicFile::failWritesForTesting(const std::string& pathPrefix) {
    std::lock_guard<std::mutex> guard(failLock);
    failPrefix = pathPrefix;
    failing.store(!pathPrefix.empty());
}

void AtomicFile::setStepHookForTesting(StepHook hook) { stepHook.store(hook); }

// ---- changes of several files ----------------------------------------------

const char* const AtomicFile::JOURNAL_NAME = ".rewrite.journal";

namespace {

std::atomic<int> crashPoint{static_cast<int>(AtomicFile::CrashPoint::NONE)};

bool crashesAt(AtomicFile::CrashPoint point) { return crashPoint.load() == static_cast<int>(point); }

// Folders recovered in this process (by their real path).
std::mutex recoveredLock;
std::set<std::string> recoveredFolders;

std::string realFolder(const std::string& folder) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : folder;
}

void forgetRecovered(const std::string& folder) {
    std::lock_guard<std::mutex> guard(recoveredLock);
    recoveredFolders.erase(realFolder(folder));
}

std::string baseName(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inFolder(const std::string& folder, const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return folder == "/" ? folder + name : folder + "/" + name;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "?";
    return V49Util::byteToHex(digest, static_cast<int>(length));
}

// Names go into the journal as hexadecimal: any byte a user may put in a
// folder name, a space or a line break included, reads back unchanged.
std::string toHex(const std::string& text) {
    if (text.empty()) return "-";
    return V49Util::byteToHex(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

bool fromHex(const std::string& hex, std::string& text) {
    text.clear();
    if (hex == "-") return true;
    V49Util::hexToBin(hex, text);
    // The decoder stops at the first pair that is no hexadecimal.
    return text.size() * 2 == hex.size();
}

const char* const ABSENT = "absent";  // the hash of a file that does not exist

// The contents of a file and their hash; ABSENT when the file does not
// exist, "" when it cannot be read.
std::string hashOf(const std::string& path, std::string* contents = nullptr) {
    std::string data;
    const int error = AtomicFile::read(path, data, 256 * 1024 * 1024);
    if (error == ENOENT) return ABSENT;
    if (error != 0) return std::string();
    const std::string hash = sha256Hex(data);
    if (contents) contents->swap(data);
    return hash;
}

// One file of a change as the journal records it.
struct JournalEntry {
    std::string target;   // file name in the folder
    std::string temp;     // its new contents, in a temporary file in the folder
    std::string newHash;  // hash of the new contents
    std::string backup;   // a copy of the old contents (name in the folder, or a path), or empty
    std::string oldHash;  // hash of the old contents, ABSENT for a file that did not exist
};

const char* const JOURNAL_HEAD = "ZAVorori rewrite 1";

std::string journalText(const std::vector<JournalEntry>& entries) {
    std::string text = std::string(JOURNAL_HEAD) + "\n";
    for (const JournalEntry& e : entries)
        text += "file " + toHex(e.target) + " " + toHex(e.temp) + " " + e.newHash + " " + toHex(e.backup) + " " +
                e.oldHash + "\n";
    return text + "end\n";
}

bool parseJournal(const std::string& text, std::vector<JournalEntry>& entries) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != JOURNAL_HEAD) return false;
    while (std::getline(in, line)) {
        if (line == "end") return !entries.empty();
        std::istringstream fields(line);
        std::string word, target, temp, backup;
        JournalEntry e;
        if (!(fields >> word >> target >> temp >> e.newHash >> backup >> e.oldHash) || word != "file") return false;
        if (!fromHex(target, e.target) || !fromHex(temp, e.temp) || !fromHex(backup, e.backup)) return false;
        // Names only: a journal never sends a rename outside its folder.
        if (e.target.empty() || e.temp.empty() || e.target.find('/') != std::string::npos ||
            e.temp.find('/') != std::string::npos)
            return false;
        entries.push_back(e);
    }
    return false;  // no end line
}

// Leaves the folder as a crash at this point would (for the next process,
// or for this one's next recoverOnce).
bool crashedForTesting(const std::string& folder) {
    forgetRecovered(folder);
    return false;
}

// A temporary file that a write of ours makes: ".<name>.tmpXXXXXX".
bool isOurTemporary(const std::string& name) {
    if (name.size() < 12 || name[0] != '.') return false;
    const std::string::size_type tail = name.size() - 10;
    if (name.compare(tail, 4, ".tmp") != 0) return false;
    for (size_t i = tail + 4; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Finishes or undoes the change the journal of `folder` records; the
// caller holds the folder's lock alone. Temporary files a failed recovery
// still needs are added to `keep`.
AtomicFile::Recovery recoverJournal(const std::string& folder, std::set<std::string>& keep) {
    const std::string journalPath = inFolder(folder, AtomicFile::JOURNAL_NAME);
    std::string text;
    const int error = AtomicFile::read(journalPath, text, 1024 * 1024);
    if (error == ENOENT) return AtomicFile::Recovery::NOTHING;
    std::vector<JournalEntry> entries;
    if (error != 0 || !parseJournal(text, entries)) {
        // The journal is written whole or not at all: this one is not ours
        // to act on. Nothing is touched.
        Message::warning("Unreadable rewrite journal left as it is: %s", journalPath.c_str());
        return AtomicFile::Recovery::FAILED;
    }
    struct State {
        std::string targetHash, tempHash, backupHash, backupData;
    };
    std::vector<State> states(entries.size());
    bool canFinish = true, canUndo = true;
    auto assess = [&] {
        canFinish = canUndo = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            const JournalEntry& e = entries[i];
            State& s = states[i];
            s.targetHash = hashOf(inFolder(folder, e.target));
            s.tempHash = hashOf(inFolder(folder, e.temp));
            if (!e.backup.empty()) s.backupHash = hashOf(inFolder(folder, e.backup), &s.backupData);
            canFinish = canFinish && (s.targetHash == e.newHash || s.tempHash == e.newHash);
            canUndo = canUndo && (s.targetHash == e.oldHash || e.oldHash == ABSENT || s.backupHash == e.oldHash);
        }
    };
    assess();

    AtomicFile::Recovery outcome = AtomicFile::Recovery::FAILED;
    if (canFinish) {
        // Every new file is there, renamed or still in its temporary file.
        bool renamed = true;
        for (size_t i = 0; i < entries.size() && renamed; ++i) {
            if (states[i].targetHash == entries[i].newHash) continue;
            renamed = ::rename(inFolder(folder, entries[i].temp).c_str(), inFolder(folder, entries[i].target).c_str()) == 0;
        }
        syncFolder(folder);
        if (renamed) outcome = AtomicFile::Recovery::COMPLETED;
        else assess();  // a file that cannot be replaced: the change is undone instead
    }
    if (outcome != AtomicFile::Recovery::COMPLETED && canUndo) {
        // A new file is missing, damaged or cannot be put in place: every
        // file goes back to its old contents, from its backup where it was
        // already replaced.
        bool restored = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            const JournalEntry& e = entries[i];
            const std::string target = inFolder(folder, e.target);
            if (states[i].targetHash == e.oldHash) continue;
            if (e.oldHash == ABSENT)
                restored = (::unlink(target.c_str()) == 0 || errno == ENOENT) && restored;
            else
                restored = replaceResolved(target, states[i].backupData) && restored;
        }
        syncFolder(folder);
        if (restored) outcome = AtomicFile::Recovery::ROLLED_BACK;
    }
    if (outcome == AtomicFile::Recovery::FAILED) {
        Message::warning("A change of the files in %s could be neither finished nor undone; left as it is",
                         folder.c_str());
        for (const JournalEntry& e : entries) keep.insert(e.temp);
        return outcome;
    }
    Message::warning("A change of the files in %s that stopped half way was %s", folder.c_str(),
                     outcome == AtomicFile::Recovery::COMPLETED ? "finished" : "undone");
    ::unlink(journalPath.c_str());
    syncFolder(folder);
    return outcome;
}

// recover() for a caller that holds the folder's lock alone.
AtomicFile::RecoveryReport recoverLocked(const std::string& folder) {
    AtomicFile::RecoveryReport report;
    std::set<std::string> keep;
    report.outcome = recoverJournal(folder, keep);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return report;
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isOurTemporary(name) || keep.count(name)) continue;
        struct stat info;
        if (::lstat(inFolder(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale)
        if (::unlink(inFolder(folder, name).c_str()) == 0) ++report.staleFiles;
    if (report.staleFiles > 0) {
        Message::info("Removed %d temporary file(s) of interrupted writes in %s", report.staleFiles, folder.c_str());
        syncFolder(folder);
    }
    return report;
}

}  // namespace

bool AtomicFile::writeTogether(const std::vector<Change>& changes) {
    if (changes.empty()) return true;
    std::vector<std::string> paths;
    std::string folder;
    std::set<std::string> names;
    for (const Change& change : changes) {
        std::string path;
        if (!resolveTarget(change.path, path)) return false;
        const std::string here = parentFolder(path);
        if (folder.empty()) folder = here;
        // One journal records the change, so the files share its folder.
        if (here != folder || !names.insert(baseName(path)).second) return false;
        paths.push_back(path);
    }

    std::shared_ptr<std::shared_mutex> lock = folderLock(folder);
    std::unique_lock<std::shared_mutex> guard(*lock);
    // A change an earlier crash left half done comes first: its journal must
    // not be overwritten.
    if (recoverLocked(folder).outcome == Recovery::FAILED) return false;

    std::vector<JournalEntry> entries;
    auto dropTemporaries = [&entries, &folder] {
        for (const JournalEntry& e : entries) ::unlink(inFolder(folder, e.temp).c_str());
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        JournalEntry e;
        e.target = baseName(paths[i]);
        e.oldHash = hashOf(paths[i]);
        if (e.oldHash.empty()) {
            dropTemporaries();
            return false;
        }
        const std::string& backup = changes[i].backup;
        if (!backup.empty()) e.backup = parentFolder(backup) == parentFolder(changes[i].path) ? baseName(backup) : backup;
        const std::string temp = writeTemporary(paths[i], changes[i].data);
        if (temp.empty()) {
            dropTemporaries();
            return false;
        }
        e.temp = baseName(temp);
        e.newHash = sha256Hex(changes[i].data);
        entries.push_back(e);
    }
    if (crashesAt(CrashPoint::AFTER_TEMPORARIES)) return crashedForTesting(folder);

    // From here on the change is made, whatever happens: the journal says
    // how to finish it.
    if (!replaceResolved(inFolder(folder, JOURNAL_NAME), journalText(entries))) {
        dropTemporaries();
        return false;
    }
    if (crashesAt(CrashPoint::AFTER_JOURNAL)) return crashedForTesting(folder);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (::rename(inFolder(folder, entries[i].temp).c_str(), paths[i].c_str()) != 0) {
            // Finish (or undo) it the way a recovery after a crash would.
            const RecoveryReport report = recoverLocked(folder);
            if (report.outcome == Recovery::FAILED) forgetRecovered(folder);
            return report.outcome == Recovery::COMPLETED;
        }
        if (i == 0 && crashesAt(CrashPoint::AFTER_FIRST_RENAME)) return crashedForTesting(folder);
    }
    syncFolder(folder);
    if (crashesAt(CrashPoint::AFTER_RENAMES)) return crashedForTesting(folder);
    ::unlink(inFolder(folder, JOURNAL_NAME).c_str());
    syncFolder(folder);
    return true;
}

AtomicFile::RecoveryReport AtomicFile::recover(const std::string& folder) {
    std::shared_ptr<std::shared_mutex> lock = folderLock(folder);
    std::unique_lock<std::shared_mutex> guard(*lock);
    const RecoveryReport report = recoverLocked(folder);
    std::lock_guard<std::mutex> recovered(recoveredLock);
    recoveredFolders.insert(realFolder(folder));
    return report;
}

void AtomicFile::recoverOnce(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(recoveredLock);
        if (recoveredFolders.count(realFolder(folder))) return;
    }
    recover(folder);
}

void AtomicFile::crashForTesting(CrashPoint point) { crashPoint.store(static_cast<int>(point)); }
