// The poller and the descriptor calls on a local socket pair.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/Platform.h"

namespace {

// Both ends of a local stream connection, closed at scope end.
struct Pair {
    // Starting at -1 lets the destructor skip an end that was never opened, should socketpair
    // fail, or one that a test has closed itself.
    int fd[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
        for (int one : fd)
            if (one >= 0) ::close(one);
    }
};

// What a wait that cannot block reports, as (tag, ready) pairs.
std::vector<std::pair<std::uint64_t, int>> now(Platform::Poller& poller) {
    std::vector<Platform::Poller::Event> events;
    poller.wait(events, 0);
    std::vector<std::pair<std::uint64_t, int>> out;
    for (const auto& event : events) out.emplace_back(event.tag, event.ready);
    return out;
}

using Ready = std::vector<std::pair<std::uint64_t, int>>;
const int READ = Platform::Poller::READ;
const int WRITE = Platform::Poller::WRITE;

}  // namespace

TEST(Platform, PollerReportsWhatEachSocketIsReadyForUnderItsTag) {
    Pair pair;
    Platform::Poller poller;
    poller.watch(pair.fd[0], 7, READ);
    EXPECT_EQ(now(poller), Ready{}) << "nothing to read yet";
    // This byte is never read, so the descriptor stays readable to the end of the test; the later
    // expectations of READ count on that.
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    EXPECT_EQ(now(poller), (Ready{{7, READ}}));
    EXPECT_EQ(now(poller), (Ready{{7, READ}})) << "still unread: reported again";

    // A second watch on the same descriptor replaces the first one: tag 7 is gone, and both kinds
    // of readiness arrive merged in one event.
    poller.watch(pair.fd[0], 8, READ | WRITE);
    EXPECT_EQ(now(poller), (Ready{{8, READ | WRITE}})) << "a new tag and interest";
    // The unread byte is still there, but READ is no longer asked for and so not reported.
    poller.watch(pair.fd[0], 8, WRITE);
    EXPECT_EQ(now(poller), (Ready{{8, WRITE}}));
    poller.watch(pair.fd[0], 8, 0);
    EXPECT_EQ(now(poller), Ready{}) << "no longer watched";
    poller.watch(pair.fd[0], 9, READ);
    EXPECT_EQ(now(poller), (Ready{{9, READ}})) << "watched again";

    // The peer gone: ready for both, so that whoever reads or writes finds out.
    Pair other;
    poller.watch(other.fd[0], 10, READ);
    ::close(other.fd[1]);
    // Keeps the destructor from closing this number again, when it might already belong to another
    // descriptor.
    other.fd[1] = -1;
    std::vector<Platform::Poller::Event> events;
    poller.wait(events, 0);
    bool hungUp = false;
    // The first pair is still readable under tag 9, so the list holds more than the hang-up. The
    // tag picks out the right event, and the mask accepts READ whether or not WRITE comes with it.
    for (const auto& event : events) hungUp = hungUp || (event.tag == 10 && (event.ready & READ));
    EXPECT_TRUE(hungUp);
}

TEST(Platform, PollerWokenFromAnotherThreadEndsItsWaitWithoutAnEvent) {
    Pair pair;
    Platform::Poller poller;
    poller.watch(pair.fd[0], 1, READ);
    // The wake may run before or after the main thread starts waiting; the wait has to end in both
    // orders.
    std::thread waker([&poller] { poller.wake(); });
    std::vector<Platform::Poller::Event> events;
    // Without the wake this wait would never end.
    EXPECT_EQ(poller.wait(events, -1), 0u);
    waker.join();
    // A wake before the wait ends the next one.
    poller.wake();
    // No other thread is left to help here: a wake that was not remembered would hang the test.
    EXPECT_EQ(poller.wait(events, -1), 0u);
    EXPECT_TRUE(events.empty());
}

TEST(Platform, AcceptedConnectionsDoNotBlock) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name on Linux would not be portable: a path in the temporary folder.
    const std::string path = "/tmp/zav-platform-" + std::to_string(::getpid());
    // The process id keeps test processes running side by side apart, and snprintf bounds the copy
    // to the fixed-size field. The unlink that follows matters because bind fails on a path that
    // already exists.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The listener itself must not block, or accepting with no client waiting would hang. The
    // flags already set are kept.
    const int flags = ::fcntl(listener, F_GETFL);
    ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    EXPECT_EQ(Platform::acceptConnection(listener), -1) << "none waits";
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A local connect completes once it is queued in the backlog, before anyone accepts, so one
    // thread can play both sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = Platform::acceptConnection(listener);
    ASSERT_GE(accepted, 0);
    char byte;
    // The client sends nothing, so a blocking descriptor would hang here.
    EXPECT_EQ(::read(accepted, &byte, 1), -1) << "a read with nothing there returns at once";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC);
    ::close(accepted);
    ::close(client);
    ::close(listener);
    ::unlink(path.c_str());
}

TEST(Platform, OpenFileLimitIsRaisedWithinTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Asks for one more than the soft limit: 1024 under a hard limit of 4096 must become 1025,
    // while 4096 under 4096 stays.
    const size_t got = Platform::raiseOpenFileLimit(static_cast<size_t>(before.rlim_cur) + 1);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(got, static_cast<size_t>(after.rlim_cur));
    if (before.rlim_cur < before.rlim_max)
        EXPECT_EQ(after.rlim_cur, before.rlim_cur + 1);
    else
        EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "at the hard limit already";
    // Never lowered.
    EXPECT_EQ(Platform::raiseOpenFileLimit(1), got);
}

namespace {

// Whether the calling thread blocks `signal`.
bool blocks(int signal) {
    sigset_t mask;
    // With a null new set the call only reads the mask, and SIG_BLOCK has no effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

}  // namespace

// A new thread inherits the signal mask of the thread that creates it, so the guard has to be in
// place before the thread starts, not merely while it runs.
TEST(Platform, QuietThreadsLeaveTheTerminationSignalsToTheMainThread) {
    const bool callerBlocked = blocks(SIGTERM);
    bool inside[4] = {};
    {
        Platform::QuietThreads quiet;
        std::thread thread([&inside] {
            int i = 0;
            for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) inside[i++] = blocks(signal);
        });
        thread.join();
    }
    for (bool blocked : inside) EXPECT_TRUE(blocked);
    EXPECT_EQ(blocks(SIGTERM), callerBlocked) << "the caller's own mask comes back";
    // Starts as true so that, where the caller does not block SIGTERM, only a value really written
    // by the thread can pass.
    bool after = true;
    std::thread later([&after] { after = blocks(SIGTERM); });
    later.join();
    EXPECT_EQ(after, callerBlocked) << "threads started afterwards are as before";
}
