/*
 * Hides the system calls that differ between Linux, macOS and the BSDs behind one interface:
 * memory, disk flushing, folders, file permissions, sockets, limits, signals and threads. The
 * largest part is the Poller, built on epoll or kqueue. Its watch keeps in _watched what the
 * kernel was last told about each socket, wait turns kernel events into the caller's tag with READ
 * and WRITE flags, and wake ends a wait early without adding an event. The map has no lock, so
 * calls to watch must not overlap.
 */
#include "base/Platform.h"

#include <Poco/Path.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <membership.h>
#include <sys/acl.h>
#endif

#include <cstring>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#else
#include <sys/event.h>
#include <sys/time.h>
#endif

void Platform::limitMemoryPools() {
#if defined(__GLIBC__)
    // glibc gives each of the 16 workers a malloc arena of its own, and each
    // keeps the memory its busiest request needed: about 4 MB more resident
    // memory under load for no measurable gain in speed over two arenas.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void Platform::releaseFreeMemory() {
#if defined(__GLIBC__)
    // The 0 asks glibc to keep no spare memory at the top of the heap. With other C libraries this
    // method does nothing.
    malloc_trim(0);
#endif
}

bool Platform::syncToDisk(int fd) {
#if defined(__APPLE__)
    // On macOS fsync alone may leave data in the drive's own cache; F_FULLFSYNC asks the drive to
    // empty it. File systems that refuse the request fall through to fsync.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

std::string Platform::logFolder() {
    Poco::Path folder(Poco::Path::home());
#if defined(__APPLE__)
    folder.pushDirectory("Library");
    folder.pushDirectory("Logs");
#else
    // A relative XDG_STATE_HOME is invalid and is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        folder = Poco::Path(std::string(state));
        // Poco reads "/var/state" as a file "state" in "/var". Unless it is made a folder first,
        // the push below would give "/var/zavorori/state" instead of "/var/state/zavorori/".
        folder.makeDirectory();
    } else {
        folder.pushDirectory(".local");
        folder.pushDirectory("state");
    }
#endif
    folder.pushDirectory("zavorori");
    return folder.toString();
}

std::string Platform::executableFolder() {
    std::string path;
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no room given, this call only stores the needed size, terminating zero included.
    _NSGetExecutablePath(nullptr, &size);
    std::string named(size, '\0');
    if (_NSGetExecutablePath(&named[0], &size) != 0) return std::string();
    char resolved[PATH_MAX];
    if (!realpath(named.c_str(), resolved)) return std::string();
    path = resolved;
#else
    char resolved[PATH_MAX];
    // readlink writes no terminating zero, so the text is taken by its returned length.
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) return std::string();
    path.assign(resolved, static_cast<size_t>(n));
#endif
    // The slash stays, so callers can append a name directly: "/opt/app/bin/tool" gives
    // "/opt/app/bin/".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace {

#if defined(__APPLE__)
// An allow entry of the extended access control list that grants another
// account than the owner any right to change the file or folder (or what
// is in a folder). macOS keeps these lists apart from the mode bits.
bool aclLetsOthersWrite(const std::string& path, uid_t owner) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_EXTENDED);
    if (!acl) return false;
    uuid_t ownerId;
    const bool ownerKnown = ::mbr_uid_to_uuid(owner, ownerId) == 0;
    bool writable = false;
    acl_entry_t entry;
    // On macOS acl_get_entry returns 0 for each entry it finds and -1 past the last one. The loop
    // ends early at the first entry that lets another account write.
    for (int which = ACL_FIRST_ENTRY; !writable && ::acl_get_entry(acl, which, &entry) == 0;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) continue;
        // The qualifier is an allocated copy of the UUID the entry applies to, so it is freed as
        // soon as it is compared. A group's UUID does not match the owner's and counts as another
        // account.
        void* qualifier = ::acl_get_qualifier(entry);
        const bool owners = qualifier && ownerKnown && std::memcmp(qualifier, ownerId, sizeof(uuid_t)) == 0;
        if (qualifier) ::acl_free(qualifier);
        if (owners) continue;
        acl_permset_t rights;
        if (::acl_get_permset(entry, &rights) != 0) continue;
        for (acl_perm_t right :
             {ACL_WRITE_DATA, ACL_APPEND_DATA, ACL_DELETE, ACL_DELETE_CHILD, ACL_WRITE_ATTRIBUTES,
              ACL_WRITE_EXTATTRIBUTES, ACL_WRITE_SECURITY, ACL_CHANGE_OWNER})
            if (::acl_get_perm_np(rights, right) == 1) writable = true;
    }
    ::acl_free(acl);
    return writable;
}
#endif

}  // namespace

// Returns the reasons as text, empty when none is found; root is accepted as owner beside the
// current user. Run as uid 1000, a file of uid 501 with mode 0666 gives "owned by another account
// (uid 501) and writable by everyone".
std::string Platform::othersMayChange(const std::string& path, const struct stat& info) {
    std::string why;
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0)
        why = "owned by another account (uid " + std::to_string(info.st_uid) + ")";
    const char* writers = (info.st_mode & S_IWOTH)   ? "everyone"
                          : (info.st_mode & S_IWGRP) ? "its group"
                                                     : nullptr;
    if (writers) why += std::string(why.empty() ? "" : " and ") + "writable by " + writers;
#if defined(__APPLE__)
    // Looked up only when the mode bits have not already shown that others may write.
    if (!writers && aclLetsOthersWrite(path, info.st_uid))
        why += std::string(why.empty() ? "" : " and ") + "writable by others through its access control list";
#else
    (void)path;
#endif
    return why;
}

int Platform::acceptConnection(int fd) {
#if defined(__linux__)
    // accept4 sets both flags as the descriptor is made, so no other thread can fork and exec
    // between and pass the socket on.
    return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    // No accept4: the flags are set right after, before anything else of
    // this process can exec.
    const int accepted = ::accept(fd, nullptr, nullptr);
    if (accepted < 0) return -1;
    const int on = 1;
    if (::fcntl(accepted, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(accepted, F_SETFL, ::fcntl(accepted, F_GETFL) | O_NONBLOCK) != 0 ||
        ::setsockopt(accepted, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        // close may overwrite errno, and the caller needs the error of the step that failed.
        const int error = errno;
        ::close(accepted);
        errno = error;
        return -1;
    }
    return accepted;
#endif
}

// Returns the limit in force afterwards, which may be below `wanted`, or 0 when it cannot be read.
// With a soft limit of 256, a hard limit of 4096 and 10000 wanted, 4096 is asked for. A soft limit
// that is already high enough is never lowered.
size_t Platform::raiseOpenFileLimit(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlim_t target = static_cast<rlim_t>(wanted);
        if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
#if defined(__APPLE__)
        // macOS refuses a soft limit above OPEN_MAX even when the hard one is unlimited.
        if (target > OPEN_MAX) target = OPEN_MAX;
#endif
        rlimit raised = limit;
        raised.rlim_cur = target;
        // When the system refuses, `limit` keeps the old values and those are reported.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(INT_MAX)
                                           : static_cast<size_t>(limit.rlim_cur);
}

void Platform::ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void Platform::nameThisThread(const char* name) {
    // Linux refuses thread names above 15 characters and a terminating zero, so longer names are
    // cut here.
    char shortName[16];
    std::snprintf(shortName, sizeof shortName, "%s", name);
#if defined(__APPLE__)
    pthread_setname_np(shortName);
#else
    pthread_setname_np(pthread_self(), shortName);
#endif
}

// Threads must be created while this object lives. Signals sent to the process then go to a thread
// that does not block them. The mask belongs to the calling thread, so the object must be
// destroyed on the thread that made it.
Platform::QuietThreads::QuietThreads() {
    // A new thread starts with its creator's mask.
    sigset_t quiet;
    sigemptyset(&quiet);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&quiet, signal);
    pthread_sigmask(SIG_BLOCK, &quiet, &_previous);
}

Platform::QuietThreads::~QuietThreads() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }

#if defined(__linux__)

namespace {

// The tag of the poller's own wake-up, never given to a socket by its users
// (they count from small numbers).
const std::uint64_t WAKE_TAG = ~std::uint64_t(0);

}  // namespace

Platform::Poller::Poller() {
    _fd = ::epoll_create1(EPOLL_CLOEXEC);
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_TAG;
    if (_fd < 0 || _wakeFd < 0 || ::epoll_ctl(_fd, EPOLL_CTL_ADD, _wakeFd, &event) != 0) {
        // A constructor that throws gets no destructor call, so whatever was opened is closed
        // here.
        if (_fd >= 0) ::close(_fd);
        if (_wakeFd >= 0) ::close(_wakeFd);
        throw std::runtime_error("cannot make an epoll set");
    }
}

Platform::Poller::~Poller() {
    ::close(_wakeFd);
    ::close(_fd);
}

// Interest 0 stops watching. Do that before closing the socket: the kernel forgets a closed
// descriptor but _watched does not, and a new socket given the same number would be taken for the
// old one.
void Platform::Poller::watch(int fd, std::uint64_t tag, int interest) {
    auto it = _watched.find(fd);
    if (interest == 0) {
        if (it == _watched.end()) return;
        ::epoll_ctl(_fd, EPOLL_CTL_DEL, fd, nullptr);
        _watched.erase(it);
        return;
    }
    if (it != _watched.end() && it->second == std::make_pair(interest, tag)) return;
    epoll_event event{};
    // EPOLLRDHUP also reports a peer that has closed its sending side.
    event.events = ((interest & READ) ? EPOLLIN | EPOLLRDHUP : 0u) | ((interest & WRITE) ? EPOLLOUT : 0u);
    event.data.u64 = tag;
    const int op = it == _watched.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(_fd, op, fd, &event) != 0) throw std::runtime_error("cannot watch a socket");
    // Recorded only once the kernel has accepted the change, so a throw leaves the map as it was.
    _watched[fd] = std::make_pair(interest, tag);
}

size_t Platform::Poller::wait(std::vector<Event>& events, int timeoutMs) {
    events.clear();
    // One call returns at most 256 events; epoll here is level-triggered, so sockets left over are
    // reported by the next wait.
    epoll_event ready[256];
    const int n = ::epoll_wait(_fd, ready, 256, timeoutMs);
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.u64 == WAKE_TAG) {
            // One read takes the whole counter and sets it to 0, and the next fails because the
            // descriptor does not block. Left unread, the counter would end every later wait at
            // once.
            std::uint64_t count;
            while (::read(_wakeFd, &count, sizeof count) > 0) {
            }
            continue;
        }
        const std::uint32_t what = ready[i].events;
        int flags = 0;
        if (what & (EPOLLIN | EPOLLRDHUP)) flags |= READ;
        if (what & EPOLLOUT) flags |= WRITE;
        // Errors and hang-ups set both flags, so the user's next read or write meets the failure
        // whichever it was waiting for.
        if (what & (EPOLLERR | EPOLLHUP)) flags |= READ | WRITE;
        events.push_back(Event{ready[i].data.u64, flags});
    }
    return events.size();
}

void Platform::Poller::wake() {
    const std::uint64_t one = 1;
    while (::write(_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

#else  // macOS and the BSDs: kqueue

Platform::Poller::Poller() {
    _fd = ::kqueue();
    struct kevent event;
    // EV_CLEAR resets the wake-up event once it is delivered, so wait has nothing to drain.
    EV_SET(&event, 0, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (_fd < 0 || ::fcntl(_fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::kevent(_fd, &event, 1, nullptr, 0, nullptr) != 0) {
        if (_fd >= 0) ::close(_fd);
        throw std::runtime_error("cannot make a kqueue");
    }
}

Platform::Poller::~Poller() { ::close(_fd); }

// kqueue keeps reading and writing as two filters, so only the differences are sent. Going from
// READ to READ and WRITE under the same tag adds one filter; a new tag adds the wanted ones again,
// which replaces their stored tag.
void Platform::Poller::watch(int fd, std::uint64_t tag, int interest) {
    auto it = _watched.find(fd);
    const int before = it == _watched.end() ? 0 : it->second.first;
    const bool retag = it != _watched.end() && it->second.second != tag;
    if (before == interest && !retag) return;
    struct kevent changes[2];
    int n = 0;
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
    for (const auto& filter : {std::make_pair(READ, EVFILT_READ), std::make_pair(WRITE, EVFILT_WRITE)}) {
        const bool want = (interest & filter.first) != 0;
        const bool had = (before & filter.first) != 0;
        if (want && (!had || retag))
            EV_SET(&changes[n++], fd, filter.second, EV_ADD | EV_ENABLE, 0, 0, data);
        else if (!want && had)
            EV_SET(&changes[n++], fd, filter.second, EV_DELETE, 0, 0, nullptr);
    }
    // A failed removal is ignored, since the entry is to go in either case.
    if (n > 0 && ::kevent(_fd, changes, n, nullptr, 0, nullptr) != 0 && interest != 0)
        throw std::runtime_error("cannot watch a socket");
    if (interest == 0)
        _watched.erase(fd);
    else
        _watched[fd] = std::make_pair(interest, tag);
}

size_t Platform::Poller::wait(std::vector<Event>& events, int timeoutMs) {
    events.clear();
    struct kevent ready[256];
    // 1500 ms becomes 1 s and 500000000 ns; a negative timeout passes null below and waits without
    // limit.
    timespec timeout{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    const int n = ::kevent(_fd, nullptr, 0, ready, 256, timeoutMs < 0 ? nullptr : &timeout);
    for (int i = 0; i < n; ++i) {
        if (ready[i].filter == EVFILT_USER) continue;
        // Each filter reports separately, so a socket ready for both appears as two events with
        // the same tag.
        int flags = ready[i].filter == EVFILT_READ ? READ : WRITE;
        if (ready[i].flags & (EV_EOF | EV_ERROR)) flags |= READ | WRITE;
        events.push_back(
            Event{static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(ready[i].udata)), flags});
    }
    return events.size();
}

void Platform::Poller::wake() {
    struct kevent event;
    EV_SET(&event, 0, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    ::kevent(_fd, &event, 1, nullptr, 0, nullptr);
}

#endif
