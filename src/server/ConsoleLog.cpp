#include "server/ConsoleLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && info.st_uid == ::geteuid())
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

}  // namespace

std::string ConsoleLog::defaultPath() { return Platform::logFolder() + FILE_NAME; }

Poco::Channel::Ptr ConsoleLog::fileChannel(const std::string& path) {
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    file->setProperty(Poco::FileChannel::PROP_ROTATION, std::to_string(ROTATE_BYTES / 1024) + " K");
    file->setProperty(Poco::FileChannel::PROP_ARCHIVE, "number");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, std::to_string(KEPT));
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
