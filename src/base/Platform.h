#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // The folder of the running program's executable file, links resolved,
    // ending with "/"; empty when the system does not tell.
    static std::string executableFolder();
    // Why an account other than this one (and root) could change the file or
    // folder at `path`, whose state is `info`: it belongs to another account,
    // or its group or everyone may write it; on macOS also an access control
    // list that lets another account write it (Linux shows such a list in
    // the group bits). Empty when only this account and root can.
    static std::string othersMayChange(const std::string& path, const struct stat& info);

    // Takes the next connection waiting on the listening socket `fd`, as a
    // non-blocking descriptor that is closed on exec and never raises
    // SIGPIPE where the system can say so per socket (macOS). -1 with errno
    // set when none waits (EAGAIN) or on failure.
    static int acceptConnection(int fd);

    // Lets the process hold at least `wanted` open descriptors where its
    // hard limit allows (the soft limit is often 1024, and every connection
    // held is one); the soft limit in force afterwards.
    static size_t raiseOpenFileLimit(size_t wanted);

    // A write to a connection its peer has closed fails with EPIPE instead
    // of ending the process (OpenSSL writes to sockets without MSG_NOSIGNAL).
    static void ignoreBrokenPipes();

    // Names the calling thread as tools show it (top -H, a debugger): at
    // most 15 characters are kept.
    static void nameThisThread(const char* name);

    // While alive, threads that the calling thread starts block the signals
    // that ask the process to end (SIGINT, SIGQUIT, SIGTERM) and SIGPIPE,
    // from their first instruction on: those go to the main thread, which
    // waits for them to stop the service in order. A thread that took one
    // would end the process on the spot.
    class QuietThreads {
    public:
        QuietThreads();
        ~QuietThreads();
        QuietThreads(const QuietThreads&) = delete;
        QuietThreads& operator=(const QuietThreads&) = delete;

    private:
        sigset_t _previous;
    };

    // Waits for any of many sockets to become readable or writable: epoll
    // on Linux, kqueue on macOS. One thread waits; any thread may wake it.
    // Level-triggered: a socket that stays ready is reported again.
    class Poller {
    public:
        static const int READ = 1;
        static const int WRITE = 2;

        struct Event {
            std::uint64_t tag;  // as given to watch()
            int ready;          // READ and/or WRITE; both when the socket failed or hung up
        };

        // Throws std::runtime_error when the system gives no poller.
        Poller();
        ~Poller();
        Poller(const Poller&) = delete;
        Poller& operator=(const Poller&) = delete;

        // Starts or changes watching `fd` for `interest` (READ, WRITE or
        // both), its events carrying `tag`; interest 0 ends the watch. A
        // descriptor must leave the watch before it is closed.
        void watch(int fd, std::uint64_t tag, int interest);
        // Waits at most `timeoutMs` milliseconds (-1: until something
        // happens) and puts what happened into `events`; their number. A
        // wake() ends the wait with no event of its own.
        size_t wait(std::vector<Event>& events, int timeoutMs);
        // Ends the current (or the next) wait; safe from any thread.
        void wake();

    private:
        int _fd = -1;
        int _wakeFd = -1;  // Linux: the eventfd that wake() writes
        std::unordered_map<int, std::pair<int, std::uint64_t>> _watched;  // fd -> (interest, tag)
    };
};
