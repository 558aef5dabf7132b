#pragma once

#include <sys/stat.h>

#include <string>

// The few calls whose form differs between the C libraries and kernels the
// service runs on (glibc on Linux, macOS's libSystem); everything else is
// POSIX or Poco.
class Platform {
public:
    // Caps the C library's per-thread memory pools where it keeps one per
    // thread (glibc); nothing elsewhere.
    static void limitMemoryPools();

    // Gives the memory the C library holds free back to the system: glibc
    // keeps what a burst of large requests freed (malloc_trim); macOS's
    // allocator returns it by itself, so nothing there.
    static void releaseFreeMemory();

    // Makes what was written to `fd` (a file or a folder) durable: fsync on
    // Linux; on macOS, where fsync leaves data in the drive's cache,
    // F_FULLFSYNC (fsync when the file system does not support it).
    // True on success.
    static bool syncToDisk(int fd);

    // The folder of this user's log files of the service (ends with "/"):
    // $XDG_STATE_HOME/zavorori/ (~/.local/state/zavorori/ when that is not
    // set or not absolute) on Linux, ~/Library/Logs/zavorori/ on macOS.
    static std::string logFolder();
    // Why an account other than this one (and root) could change the file or
    // folder at `path`, whose state is `info`: it belongs to another account,
    // or its group or everyone may write it; on macOS also an access control
    // list that lets another account write it (Linux shows such a list in
    // the group bits). Empty when only this account and root can.
    static std::string othersMayChange(const std::string& path, const struct stat& info);
};
