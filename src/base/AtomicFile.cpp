#include "base/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "base/Message.h"
#include "base/Platform.h"
#include "base/TextCodec.h"

namespace {

// The hook of `faults` allows `step`; always without faults.
bool stepAllowed(const AtomicFile::Faults* faults, AtomicFile::Step step) {
    return !faults || !faults->step || faults->step(step);
}

bool failsHalfWay(const AtomicFile::Faults* faults, const std::string& path) {
    return faults && faults->stopsHalfWay && faults->stopsHalfWay(path);
}

bool crashesAt(const AtomicFile::Faults* faults, AtomicFile::CrashPoint point) {
    return faults && faults->crashAt == point;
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
std::string writeTemporary(const std::string& path, const std::string& data,
                           const AtomicFile::Faults* faults) {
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
    bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && stepAllowed(faults, Step::TempCreated);
    const size_t half = data.size() / 2;
    ok = ok && writeAll(fd.get(), data.data(), half);
    if (ok && failsHalfWay(faults, path)) ok = false;
    ok = ok && stepAllowed(faults, Step::HalfWritten);
    ok = ok && writeAll(fd.get(), data.data() + half, data.size() - half) &&
         stepAllowed(faults, Step::Written);
    ok = ok && Platform::syncToDisk(fd.get());
    ok = fd.close() && ok;
    ok = ok && stepAllowed(faults, Step::Synced);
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
bool replaceResolved(const std::string& path, const std::string& data, const AtomicFile::Faults* faults) {
    const std::string tempPath = writeTemporary(path, data, faults);
    if (tempPath.empty()) return false;
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    stepAllowed(faults, AtomicFile::Step::Renamed);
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

bool AtomicFile::write(const std::string& given, const std::string& data, const Faults* faults) {
    std::string path;
    if (!resolveTarget(given, path)) return false;
    std::shared_ptr<std::shared_mutex> lock = folderLock(parentFolder(path));
    std::shared_lock<std::shared_mutex> guard(*lock);
    return replaceResolved(path, data, faults);
}

bool AtomicFile::create(const std::string& path, const std::string& data, bool& exists,
                        const Faults* faults) {
    exists = false;
    std::shared_ptr<std::shared_mutex> lock = folderLock(parentFolder(path));
    std::shared_lock<std::shared_mutex> guard(*lock);
    const std::string tempPath = writeTemporary(path, data, faults);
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
    ReadState state;
    return read(path, out, limit, state);
}

namespace {

bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int readOpened(int fd, std::string& out, off_t limit, AtomicFile::ReadState& state) {
    if (::fstat(fd, &state.info) != 0) return errno ? errno : EIO;
    state.opened = true;
    if (!S_ISREG(state.info.st_mode)) return S_ISDIR(state.info.st_mode) ? EISDIR : EINVAL;
    if (state.info.st_size > limit) return EFBIG;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (got == 0) break;
        if (static_cast<off_t>(out.size()) + got > limit) return EFBIG;
        out.append(buffer, static_cast<size_t>(got));
    }
    struct stat after;
    state.unchanged = ::fstat(fd, &after) == 0 && sameVersion(after, state.info);
    return 0;
}

}  // namespace

int AtomicFile::read(const std::string& path, std::string& out, off_t limit, ReadState& state,
                     bool followLinks) {
    out.clear();
    state = ReadState();
    // O_NONBLOCK: a FIFO or device planted under a file's name must not hang
    // the request; only regular files are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) return errno ? errno : EIO;
    const int error = readOpened(fd.get(), out, limit, state);
    if (error != 0) out.clear();
    return error;
}

// ---- changes of several files ----------------------------------------------

const char* const AtomicFile::JOURNAL_NAME = ".rewrite.journal";

namespace {

constexpr off_t kMaxJournalSize = 1024 * 1024;

// Folders recovered in this process, and files whose folders were recovered
// as far as those files go (by their real paths).
std::mutex recoveredLock;
std::set<std::string> recoveredFolders, recoveredFiles;

std::string realFolder(const std::string& folder) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : folder;
}

bool wasRecovered(const std::string& folder, const std::string& file = std::string()) {
    std::lock_guard<std::mutex> guard(recoveredLock);
    return recoveredFolders.count(realFolder(folder)) > 0 ||
           (!file.empty() && recoveredFiles.count(file) > 0);
}

void markRecovered(const std::string& folder, const std::string& file = std::string()) {
    std::lock_guard<std::mutex> guard(recoveredLock);
    if (file.empty())
        recoveredFolders.insert(realFolder(folder));
    else
        recoveredFiles.insert(file);
}

void forgetRecovered(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> guard(recoveredLock);
    for (const std::string& folder : folders) {
        const std::string real = realFolder(folder);
        recoveredFolders.erase(real);
        for (auto it = recoveredFiles.begin(); it != recoveredFiles.end();)
            it = AtomicFile::parentFolder(*it) == real ? recoveredFiles.erase(it) : std::next(it);
    }
}

std::string baseName(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inFolder(const std::string& folder, const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    return folder == "/" ? folder + name : folder + "/" + name;
}

// The file a change of `given` replaces, by a path whose folder has no link
// in it: a link at the end is followed (to a link, and on), and the folder
// is named as it really is, so that two names of one folder never make two
// folders of a change. False when it may not be replaced.
bool canonicalTarget(const std::string& given, std::string& path) {
    if (!resolveTarget(given, path)) return false;
    path = inFolder(realFolder(AtomicFile::parentFolder(path)), baseName(path));
    return true;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "?";
    return TextCodec::byteToHex(digest, static_cast<int>(length));
}

// Names go into the journal as hexadecimal: any byte a user may put in a
// folder name, a space or a line break included, reads back unchanged.
std::string toHex(const std::string& text) {
    if (text.empty()) return "-";
    return TextCodec::byteToHex(reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
}

bool fromHex(const std::string& hex, std::string& text) {
    text.clear();
    if (hex == "-") return true;
    TextCodec::hexToBin(hex, text);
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
    size_t folder = 0;    // the folder of the file and of its temporary file (index into Journal::folders)
    std::string target;   // file name in that folder
    std::string temp;     // its new contents, in a temporary file in that folder
    std::string newHash;  // hash of the new contents
    std::string backup;   // path of a copy of the old contents, or empty
    std::string oldHash;  // hash of the old contents, ABSENT for a file that did not exist
};

// A change, as its journal records it. The files of a change may lie in
// several folders (their links name files elsewhere): each of those folders
// holds a copy of the same journal, all written before the first file is
// replaced and removed only after the last one was.
struct Journal {
    std::vector<std::string> folders;  // real paths
    std::vector<JournalEntry> entries;
    std::string target(const JournalEntry& e) const { return inFolder(folders[e.folder], e.target); }
    std::string temp(const JournalEntry& e) const { return inFolder(folders[e.folder], e.temp); }
    std::string backup(const JournalEntry& e) const { return inFolder(folders[e.folder], e.backup); }
};

const char* const JOURNAL_HEAD = "ZAVorori rewrite 2";

std::string journalText(const Journal& journal) {
    std::string text = std::string(JOURNAL_HEAD) + "\n";
    for (const std::string& folder : journal.folders) text += "folder " + toHex(folder) + "\n";
    for (const JournalEntry& e : journal.entries)
        text += "file " + std::to_string(e.folder) + " " + toHex(e.target) + " " + toHex(e.temp) + " " +
                e.newHash + " " + toHex(e.backup) + " " + e.oldHash + "\n";
    return text + "end\n";
}

// Journals of the first form, written by earlier builds, record a change of
// the one folder that holds them and name no folders: a change such a build
// did not live to finish is still put right.
const char* const JOURNAL_HEAD_ONE_FOLDER = "ZAVorori rewrite 1";

bool parseJournal(const std::string& text, Journal& journal) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line)) return false;
    const bool oneFolder = line == JOURNAL_HEAD_ONE_FOLDER;
    if (!oneFolder && line != JOURNAL_HEAD) return false;
    // The folder that holds it stands in once it is read (readJournal).
    if (oneFolder) journal.folders.push_back("/");
    while (std::getline(in, line)) {
        if (line == "end") return !journal.entries.empty();
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (!oneFolder && word == "folder" && journal.entries.empty()) {
            std::string hex, folder;
            if (!(fields >> hex) || !fromHex(hex, folder) || folder.empty() || folder[0] != '/') return false;
            journal.folders.push_back(folder);
            continue;
        }
        std::string target, temp, backup;
        JournalEntry e;
        if (word != "file" || (!oneFolder && !(fields >> e.folder)) ||
            !(fields >> target >> temp >> e.newHash >> backup >> e.oldHash))
            return false;
        if (e.folder >= journal.folders.size()) return false;
        if (!fromHex(target, e.target) || !fromHex(temp, e.temp) || !fromHex(backup, e.backup)) return false;
        // Names only: a journal never sends a rename outside the folders it
        // names (and it acts in another folder only when that folder holds
        // the same journal).
        if (e.target.empty() || e.temp.empty() || e.target.find('/') != std::string::npos ||
            e.temp.find('/') != std::string::npos)
            return false;
        journal.entries.push_back(e);
    }
    return false;  // no end line
}

// The journal in `folder`: 0, ENOENT when there is none, another errno when
// it cannot be read or is not one of ours. `text` receives it as read.
int readJournal(const std::string& folder, std::string& text, Journal& journal) {
    journal = Journal();
    const int error = AtomicFile::read(inFolder(folder, AtomicFile::JOURNAL_NAME), text, kMaxJournalSize);
    if (error != 0) return error;
    if (!parseJournal(text, journal)) return EINVAL;
    // A change of one folder is this folder's own, even when the folder was
    // moved or renamed since; a change of several must name this one.
    if (journal.folders.size() == 1) {
        journal.folders[0] = folder;
        return 0;
    }
    const std::string self = realFolder(folder);
    for (const std::string& named : journal.folders)
        if (named == self) return 0;
    return EINVAL;
}

// The other folders whose files the journal in `folder` changes.
std::set<std::string> foldersNamedBy(const std::string& folder) {
    std::string text;
    Journal journal;
    std::set<std::string> named;
    if (readJournal(folder, text, journal) == 0 && journal.folders.size() > 1)
        named.insert(journal.folders.begin(), journal.folders.end());
    return named;
}

// Leaves the folders as a crash at this point would (for the next process,
// or for this one's next recoverOnce).
bool leftAsCrashed(const std::vector<std::string>& folders) {
    forgetRecovered(folders);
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

// The file whose write left the temporary file `name` behind.
std::string targetOfTemporary(const std::string& name) { return name.substr(1, name.size() - 11); }

// Exclusive locks on the folders of a change, and on every further folder
// their journals name, taken in one order (by real path) so that two changes
// or recoveries never wait for each other in a circle.
class ChangeLocks {
public:
    explicit ChangeLocks(const std::vector<std::string>& folders) {
        std::set<std::string> wanted;
        for (const std::string& folder : folders) wanted.insert(realFolder(folder));
        // Journals name few folders: a handful of rounds finds them all (past
        // that, a chain of journals is not followed further).
        for (int round = 0;; ++round) {
            for (const std::string& folder : wanted) {
                _locks.push_back(folderLock(folder));
                _held.emplace_back(*_locks.back());
            }
            if (round == 8) return;
            std::set<std::string> named = wanted;
            for (const std::string& folder : wanted) {
                const std::set<std::string> more = foldersNamedBy(folder);
                named.insert(more.begin(), more.end());
            }
            if (named == wanted) return;
            _held.clear();
            _locks.clear();
            wanted.swap(named);
        }
    }
    ChangeLocks(const ChangeLocks&) = delete;
    ChangeLocks& operator=(const ChangeLocks&) = delete;

private:
    std::vector<std::shared_ptr<std::shared_mutex>> _locks;  // outlives _held
    std::vector<std::unique_lock<std::shared_mutex>> _held;
};

// Finishes or undoes the change the journal of `folder` records; the
// caller holds the locks of the change's folders. Temporary files in
// `folder` that a failed recovery still needs are added to `keep`; those
// the change leaves behind there, to `spent`.
AtomicFile::Recovery recoverJournal(const std::string& folder, std::set<std::string>& keep,
                                    std::set<std::string>& spent) {
    std::string text;
    Journal journal;
    const int error = readJournal(folder, text, journal);
    if (error == ENOENT) return AtomicFile::Recovery::NOTHING;
    if (error != 0) {
        // The journal is written whole or not at all: this one is not ours
        // to act on. Nothing is touched.
        Message::warning("Unreadable rewrite journal left as it is: %s",
                         inFolder(folder, AtomicFile::JOURNAL_NAME).c_str());
        return AtomicFile::Recovery::FAILED;
    }
    const std::vector<JournalEntry>& entries = journal.entries;
    const std::string self = journal.folders.size() == 1 ? journal.folders[0] : realFolder(folder);
    auto dropJournals = [&](const std::vector<bool>& ours) {
        // This folder's copy goes last: while it is there, so is the change.
        for (size_t f = 0; f < journal.folders.size(); ++f)
            if (ours[f] && journal.folders[f] != self)
                ::unlink(inFolder(journal.folders[f], AtomicFile::JOURNAL_NAME).c_str());
        for (const std::string& other : journal.folders) syncFolder(other);
        ::unlink(inFolder(folder, AtomicFile::JOURNAL_NAME).c_str());
        syncFolder(folder);
    };

    // Which folders still hold this journal.
    std::vector<bool> holds(journal.folders.size(), true), clean(journal.folders.size(), true);
    bool whole = true;
    for (size_t f = 0; f < journal.folders.size(); ++f) {
        if (journal.folders[f] == self) continue;
        std::string other;
        const int otherError =
            AtomicFile::read(inFolder(journal.folders[f], AtomicFile::JOURNAL_NAME), other, kMaxJournalSize);
        holds[f] = otherError == 0 && other == text;
        clean[f] = otherError == ENOENT;
        whole = whole && holds[f];
    }
    if (!whole) {
        // Every copy is written before the first file is replaced and the
        // copies go only after the last one was: with one missing, either no
        // file was replaced yet or every one was. The files stay as they are;
        // the temporary files of the change go, where no other change's
        // journal may still want them.
        bool renamed = true;
        for (const JournalEntry& e : entries) {
            renamed = renamed && hashOf(journal.target(e)) == e.newHash;
            if (journal.folders[e.folder] == self)
                spent.insert(e.temp);
            else if (holds[e.folder] || clean[e.folder])
                ::unlink(journal.temp(e).c_str());
        }
        dropJournals(holds);
        Message::warning("A change of the files in %s that stopped half way was %s", folder.c_str(),
                         renamed ? "finished" : "undone");
        return renamed ? AtomicFile::Recovery::COMPLETED : AtomicFile::Recovery::ROLLED_BACK;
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
            s.targetHash = hashOf(journal.target(e));
            s.tempHash = hashOf(journal.temp(e));
            if (!e.backup.empty()) s.backupHash = hashOf(journal.backup(e), &s.backupData);
            canFinish = canFinish && (s.targetHash == e.newHash || s.tempHash == e.newHash);
            canUndo =
                canUndo && (s.targetHash == e.oldHash || e.oldHash == ABSENT || s.backupHash == e.oldHash);
        }
    };
    assess();

    AtomicFile::Recovery outcome = AtomicFile::Recovery::FAILED;
    if (canFinish) {
        // Every new file is there, renamed or still in its temporary file.
        bool renamed = true;
        for (size_t i = 0; i < entries.size() && renamed; ++i) {
            if (states[i].targetHash == entries[i].newHash) continue;
            renamed = ::rename(journal.temp(entries[i]).c_str(), journal.target(entries[i]).c_str()) == 0;
        }
        for (const std::string& other : journal.folders) syncFolder(other);
        if (renamed)
            outcome = AtomicFile::Recovery::COMPLETED;
        else
            assess();  // a file that cannot be replaced: the change is undone instead
    }
    if (outcome != AtomicFile::Recovery::COMPLETED && canUndo) {
        // A new file is missing, damaged or cannot be put in place: every
        // file goes back to its old contents, from its backup where it was
        // already replaced.
        bool restored = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            const JournalEntry& e = entries[i];
            const std::string target = journal.target(e);
            if (states[i].targetHash == e.oldHash) continue;
            if (e.oldHash == ABSENT)
                restored = (::unlink(target.c_str()) == 0 || errno == ENOENT) && restored;
            else
                restored = replaceResolved(target, states[i].backupData, nullptr) && restored;
        }
        for (const std::string& other : journal.folders) syncFolder(other);
        if (restored) outcome = AtomicFile::Recovery::ROLLED_BACK;
    }
    if (outcome == AtomicFile::Recovery::FAILED) {
        Message::warning("A change of the files in %s could be neither finished nor undone; left as it is",
                         folder.c_str());
        for (const JournalEntry& e : entries)
            if (journal.folders[e.folder] == self) keep.insert(e.temp);
        return outcome;
    }
    Message::warning("A change of the files in %s that stopped half way was %s", folder.c_str(),
                     outcome == AtomicFile::Recovery::COMPLETED ? "finished" : "undone");
    for (const JournalEntry& e : entries) {
        if (journal.folders[e.folder] == self)
            spent.insert(e.temp);
        else
            ::unlink(journal.temp(e).c_str());
    }
    dropJournals(holds);
    return outcome;
}

// recover() for a caller that holds the locks of the folder and of the
// folders its journal names. With `files` given, only temporary files of
// writes to those names are taken for ours; otherwise every one.
AtomicFile::RecoveryReport recoverLocked(const std::string& folder,
                                         const std::set<std::string>* files = nullptr) {
    AtomicFile::RecoveryReport report;
    std::set<std::string> keep, spent;
    report.outcome = recoverJournal(folder, keep, spent);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return report;
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!isOurTemporary(name) || keep.count(name)) continue;
        if (files && !files->count(targetOfTemporary(name)) &&
            targetOfTemporary(name) != AtomicFile::JOURNAL_NAME && !spent.count(name))
            continue;
        struct stat info;
        if (::lstat(inFolder(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale)
        if (::unlink(inFolder(folder, name).c_str()) == 0) ++report.staleFiles;
    if (report.staleFiles > 0) {
        Message::info("Removed %d temporary file(s) of interrupted writes in %s", report.staleFiles,
                      folder.c_str());
        syncFolder(folder);
    }
    return report;
}

AtomicFile::RecoveryReport recoverFolder(const std::string& folder, const std::set<std::string>* files) {
    ChangeLocks locks({folder});
    const AtomicFile::RecoveryReport report = recoverLocked(folder, files);
    if (!files) markRecovered(folder);
    for (const std::string& file : files ? *files : std::set<std::string>())
        markRecovered(folder, inFolder(realFolder(folder), file));
    return report;
}

// The file `path` names, links followed; "" when there is none.
std::string fileNamedBy(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

}  // namespace

bool AtomicFile::writeTogether(const std::vector<Change>& changes, const Faults* faults) {
    if (changes.empty()) return true;
    std::vector<std::string> paths, folders;
    std::set<std::string> names;
    for (const Change& change : changes) {
        std::string path;
        if (!canonicalTarget(change.path, path) || !names.insert(path).second) return false;
        const std::string folder = parentFolder(path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
        paths.push_back(path);
    }
    std::set<std::string> files;
    for (const std::string& path : paths) files.insert(baseName(path));

    ChangeLocks locks(folders);
    // A change an earlier crash left half done comes first: its journal must
    // not be overwritten. Folders reached through links may hold others'
    // files: only temporary files of these files are taken for ours there.
    for (const std::string& folder : folders)
        if (recoverLocked(folder, &files).outcome == Recovery::FAILED) return false;

    Journal journal;
    journal.folders = folders;
    auto dropTemporaries = [&journal] {
        for (const JournalEntry& e : journal.entries) ::unlink(journal.temp(e).c_str());
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        JournalEntry e;
        e.folder = static_cast<size_t>(std::find(folders.begin(), folders.end(), parentFolder(paths[i])) -
                                       folders.begin());
        e.target = baseName(paths[i]);
        e.oldHash = hashOf(paths[i]);
        if (e.oldHash.empty()) {
            dropTemporaries();
            return false;
        }
        // The backup by its real path: it may lie beside a link, away from
        // the file it copies.
        const std::string& backup = changes[i].backup;
        if (!backup.empty()) e.backup = inFolder(realFolder(parentFolder(backup)), baseName(backup));
        const std::string temp = writeTemporary(paths[i], changes[i].data, faults);
        if (temp.empty()) {
            dropTemporaries();
            return false;
        }
        e.temp = baseName(temp);
        e.newHash = sha256Hex(changes[i].data);
        journal.entries.push_back(e);
    }
    if (crashesAt(faults, CrashPoint::AFTER_TEMPORARIES)) return leftAsCrashed(folders);

    // From here on the change is made, whatever happens: the journal says
    // how to finish it. Every folder of the change gets its copy before any
    // file is replaced.
    const std::string text = journalText(journal);
    for (size_t f = 0; f < folders.size(); ++f) {
        if (!replaceResolved(inFolder(folders[f], JOURNAL_NAME), text, faults)) {
            for (size_t g = 0; g < f; ++g) ::unlink(inFolder(folders[g], JOURNAL_NAME).c_str());
            dropTemporaries();
            return false;
        }
    }
    if (crashesAt(faults, CrashPoint::AFTER_JOURNAL)) return leftAsCrashed(folders);
    for (size_t i = 0; i < journal.entries.size(); ++i) {
        if (::rename(journal.temp(journal.entries[i]).c_str(), paths[i].c_str()) != 0) {
            // Finish (or undo) it the way a recovery after a crash would.
            const RecoveryReport report = recoverLocked(folders.front(), &files);
            if (report.outcome == Recovery::FAILED) forgetRecovered(folders);
            return report.outcome == Recovery::COMPLETED;
        }
        if (i == 0 && crashesAt(faults, CrashPoint::AFTER_FIRST_RENAME)) return leftAsCrashed(folders);
    }
    for (const std::string& folder : folders) syncFolder(folder);
    if (crashesAt(faults, CrashPoint::AFTER_RENAMES)) return leftAsCrashed(folders);
    // The first folder's copy goes last, as a recovery's would.
    for (size_t f = folders.size(); f-- > 0;) {
        ::unlink(inFolder(folders[f], JOURNAL_NAME).c_str());
        syncFolder(folders[f]);
    }
    return true;
}

AtomicFile::RecoveryReport AtomicFile::recover(const std::string& folder) {
    return recoverFolder(folder, nullptr);
}

void AtomicFile::recoverOnce(const std::string& folder) {
    if (!wasRecovered(folder)) recover(folder);
}

AtomicFile::RecoveryReport AtomicFile::recoverFile(const std::string& path) {
    const std::string file = fileNamedBy(path);
    if (file.empty()) return RecoveryReport();
    const std::set<std::string> files{baseName(file)};
    return recoverFolder(parentFolder(file), &files);
}

void AtomicFile::recoverFileOnce(const std::string& path) {
    const std::string file = fileNamedBy(path);
    if (!file.empty() && !wasRecovered(parentFolder(file), file)) recoverFile(file);
}
