#pragma once

#include <Poco/Channel.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>

// The console lines of the service (start line, trust hint, refused pages,
// renewals, warnings, ...) kept in a file as well, so that a service started
// in the background still tells what it did.
//
// The lines go to the logger "Console". Unless the logging settings configure
// a logger of that name (logging.loggers.<x>.name = Console), it writes to
// zavorori.log in Platform::logFolder(), owner-only, with the time and the
// process of each line: a line that would take the file past ROTATE_BYTES
// goes to a new one, the full one being renamed zavorori.log.0 (the one
// before to .1, ...); KEPT old files are kept, so the lines take at most
// (KEPT + 1) * ROTATE_BYTES.
class ConsoleLog {
public:
    static const char* const LOGGER;     // "Console"
    static const char* const FILE_NAME;  // "zavorori.log"
    static constexpr int ROTATE_BYTES = 1024 * 1024;
    static constexpr int KEPT = 4;

    // Platform::logFolder() + FILE_NAME.
    static std::string defaultPath();

    // Sends the console lines to the log as the settings say (call once the
    // logging settings are applied); `debug`: debug lines too. Returns the
    // file they go to, empty when the logging settings decide. A log that
    // cannot be begun is told on the console and the service runs without.
    static std::string start(const Poco::Util::AbstractConfiguration& config, bool debug);
    // Stops sending lines to the log.
    static void stop();

    // The file the lines go to (empty: the logging settings decide, or no log).
    static std::string path();

    // The rotating, time-stamped file channel of `path` (its folder must exist).
    static Poco::Channel::Ptr fileChannel(const std::string& path);
};
