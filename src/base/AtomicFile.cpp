#include "base/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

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
    ok = ok && ::fsync(fd.get()) == 0;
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
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

bool AtomicFile::write(const std::string& given, const std::string& data) {
    std::string path = given;
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // Replacing the link itself would leave the file it names (and
            // whoever reads through the link) with the old contents.
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
            if (!real) return false;
            path = real.get();
        }
        if (!mayWrite(path)) return false;
    }
    const std::string tempPath = writeTemporary(path, data);
    if (tempPath.empty()) return false;
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    stepAllowed(Step::Renamed);
    syncFolder(parentFolder(path));
    return true;
}

bool AtomicFile::create(const std::string& path, const std::string& data, bool& exists) {
    exists = false;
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
