/*
 * Carries console lines into a log file that rotates by size, and remembers which file that is.
 * start either takes the logger the settings have configured or gives it a channel of its own: a
 * formatter that adds time and process, in front of a RotatingFile that does the writing. After
 * that the logger is handed to Message, and stop takes it away again. The remembered path is
 * shared state, read and changed under pathMutex.
 */
#include "server/ConsoleLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "base/Platform.h"

const char* const ConsoleLog::LOGGER = "Console";
const char* const ConsoleLog::FILE_NAME = "zavorori.log";

namespace {

std::mutex& pathMutex() {
    static std::mutex lock;
    return lock;
}

std::string& currentPath() {
    static std::string path;
    return path;
}

// A log an earlier version (or another mask) left readable by others is made the user's alone.
void restrict(const std::string& path) {
    struct stat info;
    // lstat describes a symbolic link itself, so a link fails the regular-file test and is passed
    // over, as is a missing file. Mode 0644 leaves 044 under the mask and becomes 0600.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && info.st_uid == ::geteuid())
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

// Appends each line to `path`; a file that has reached ROTATE_BYTES becomes
// path.0 first (path.0 becomes path.1, ..., the oldest kept is dropped). The
// names, not the files' times, say which is newest, so lines written within
// one second rotate as well as slow ones.
class RotatingFile : public Poco::Channel {
public:
    explicit RotatingFile(std::string path) : _path(std::move(path)) {}

    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> guard(_mutex);
        std::string line = message.getText();
        line.push_back('\n');
        // Comes before the size test, so that the size measured is that of the file the path names
        // now.
        reopenIfMoved();
        struct stat info;
        // An empty file is not rotated, even for a line longer than the limit. With 1048476 bytes
        // in the file, a line of 100 brings it to exactly 1048576 and stays; one byte more rotates
        // first.
        if (_fd >= 0 && ::fstat(_fd, &info) == 0 && info.st_size > 0 &&
            info.st_size + static_cast<off_t>(line.size()) > ConsoleLog::ROTATE_BYTES)
            rotate();
        if (_fd < 0) openFile();
        // write may take only part of the line, so the loop goes on from `done`. Zero bytes
        // written counts as a failure, else the loop could spin.
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(_fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Poco::WriteFileException(_path);
            done += static_cast<size_t>(n);
        }
    }

    void close() override {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

protected:
    ~RotatingFile() override {
        if (_fd >= 0) ::close(_fd);
    }

private:
    void openFile() {
        // O_APPEND puts each write at the current end, so two processes with the file open do not
        // write over each other.
        _fd = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (_fd < 0) throw Poco::OpenFileException(_path);
    }

    // Another process of the service (a second copy, briefly) may have rotated the file.
    void reopenIfMoved() {
        struct stat mine, named;
        // Device and inode together identify a file; a name that is gone counts as moved too. With
        // _fd at -1, log opens the path afresh.
        if (_fd >= 0 && ::fstat(_fd, &mine) == 0 &&
            (::stat(_path.c_str(), &named) != 0 || named.st_ino != mine.st_ino ||
             named.st_dev != mine.st_dev)) {
            ::close(_fd);
            _fd = -1;
        }
    }

    void rotate() {
        ::close(_fd);
        _fd = -1;
        const std::string oldest = _path + "." + std::to_string(ConsoleLog::KEPT - 1);
        ::unlink(oldest.c_str());
        // Goes from the highest number down, so that no rename lands on a file still to be moved:
        // .2 to .3, .1 to .2, .0 to .1.
        for (int i = ConsoleLog::KEPT - 2; i >= 0; --i)
            std::rename((_path + "." + std::to_string(i)).c_str(),
                        (_path + "." + std::to_string(i + 1)).c_str());
        std::rename(_path.c_str(), (_path + ".0").c_str());
    }

    const std::string _path;
    std::mutex _mutex;
    int _fd = -1;
};

}  // namespace

std::string ConsoleLog::defaultPath() { return Platform::logFolder() + FILE_NAME; }

Poco::Channel::Ptr ConsoleLog::fileChannel(const std::string& path) {
    // Nothing is opened here: RotatingFile opens its file when the first line arrives.
    Poco::AutoPtr<RotatingFile> file(new RotatingFile(path));
    Poco::AutoPtr<Poco::PatternFormatter> format(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S [%P] %t"));
    format->setProperty(Poco::PatternFormatter::PROP_TIMES, "local");
    return new Poco::FormattingChannel(format, file);
}

std::string ConsoleLog::start(const Poco::Util::AbstractConfiguration& config, bool debug) {
    std::string path;
    Poco::Logger* logger = nullptr;
    // A logger the settings name is theirs to direct (they made it while they were applied).
    Poco::Util::AbstractConfiguration::Keys loggers;
    config.keys("logging.loggers", loggers);
    bool configured = false;
    for (const std::string& key : loggers)
        configured = configured || config.getString("logging.loggers." + key + ".name", "") == LOGGER;
    if (configured) {
        logger = &Poco::Logger::get(LOGGER);
    } else {
        path = defaultPath();
        std::string folder = Platform::logFolder();
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // A folder that already exists is narrowed to its owner as well. On failure the function
        // leaves before setLog, so the logger Message had stays in place.
        if (AtomicFile::makeFolders(folder) != 0 || ::chmod(folder.c_str(), S_IRWXU) != 0) {
            Message::warning("Warning: cannot make the log folder %s; console lines are not kept",
                             folder.c_str());
            return std::string();
        }
        restrict(path);
        for (int i = 0; i < KEPT; ++i) restrict(path + "." + std::to_string(i));
        logger = &Poco::Logger::get(LOGGER);
        logger->setChannel(fileChannel(path));
        logger->setLevel(debug ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_INFORMATION);
    }
    {
        std::lock_guard<std::mutex> guard(pathMutex());
        currentPath() = path;
    }
    Message::setLog(logger);
    return path;
}

void ConsoleLog::stop() {
    Message::setLog(nullptr);
    std::lock_guard<std::mutex> guard(pathMutex());
    currentPath().clear();
}

std::string ConsoleLog::path() {
    std::lock_guard<std::mutex> guard(pathMutex());
    return currentPath();
}
