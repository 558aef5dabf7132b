#pragma once

#include <string>

// The few calls whose form differs between the C libraries and kernels the
// service runs on (glibc on Linux, macOS's libSystem); everything else is
// POSIX or Poco.
class Platform {
public:
    // Caps the C library's per-thread memory pools where it keeps one per
    // thread (glibc); nothing elsewhere.
    static void limitMemoryPools();

    // Makes what was written to `fd` (a file or a folder) durable: fsync on
    // Linux; on macOS, where fsync leaves data in the drive's cache,
    // F_FULLFSYNC (fsync when the file system does not support it).
    // True on success.
    static bool syncToDisk(int fd);

    // The folder of this user's log files of the service (ends with "/"):
    // $XDG_STATE_HOME/zavorori/ (~/.local/state/zavorori/ when that is not
    // set or not absolute) on Linux, ~/Library/Logs/zavorori/ on macOS.
    static std::string logFolder();
};
