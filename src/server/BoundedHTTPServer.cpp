/*
 * Serves page requests and WebSocket sessions over TLS, with one loop thread driving the
 * connections and a pool of workers computing the answers. The loop accepts and admits clients,
 * passes socket events to their Connection objects and hands finished requests to the pool. A
 * worker leaves its answer in a locked list and wakes the loop, which gives it to the connection
 * if that is still held. After each step a connection takes, settle brings the poller, the
 * deadline list and the counts in line with its new state. Limits on open and silent connections
 * are met by closing the oldest silent one.
 */
#include "server/BoundedHTTPServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Platform.h"
#include "server/Connection.h"
#include "server/HttpAnswer.h"
#include "server/PageRequestHandler.h"
#include "server/PeerAccount.h"
#include "server/SessionCaps.h"
#include "server/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// The poller's tag of the listening socket; connections count from 2.
const std::uint64_t LISTENER = 1;
// Connections taken from the listening socket at a time, so that those
// already held are looked at often.
const int ACCEPT_BURST = 64;
// What the kernel keeps of an answer its client does not read: the rest
// waits with the service, where the answer's deadline sees it (on loopback
// the kernel would otherwise take in 4 MB and more of it).
const int SEND_BUFFER = 256 * 1024;

// Gives the far end of the socket when `peer` is true, else the near end. It throws if the kernel
// no longer knows the address, as when the client has already left; accept catches that and
// refuses the connection.
Poco::Net::SocketAddress addressOf(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0) throw Poco::IOException("the connection is gone");
    return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace

// The session handler keeps a reference to `context`, so the context must outlive the server that
// gets these handlers.
BoundedHTTPServer::Handlers BoundedHTTPServer::Handlers::service(ServiceContext& context) {
    Handlers handlers;
    handlers.page = &PageRequestHandler::respond;
    handlers.session = [&context](const std::string& uri, const std::string& message,
                                  const std::string& origin, Poco::Logger& log) {
        return WebSocketRequestHandler::serve(context, uri, message, origin, log);
    };
    return handlers;
}

// State shared by the loop thread, the workers and the callers of the server. The map of
// connections, the deadlines and the silent queue have no lock and belong to the loop thread; the
// flags and counters are atomic, and `done` is guarded by doneLock.
struct BoundedHTTPServer::Loop {
    // A connection and what the loop last told the poller and the deadline
    // list about it.
    struct Held {
        std::unique_ptr<Connection> connection;
        int watched = 0;
        // The largest time point means that no entry for this connection is in `deadlines`.
        Clock::time_point filed = Clock::time_point::max();
        bool silent = true;
    };
    // A worker's answer, for the loop to send.
    struct Done {
        // Names the connection by id instead of by pointer, since it may have ended while the
        // worker was busy.
        std::uint64_t id;
        std::string bytes;
        int closeStatus;
    };

    Loop(const Poco::Net::SecureServerSocket& listener, Poco::Net::HTTPServerParams::Ptr params,
         const Limits& bounds, Poco::Logger& logger, Handlers given)
        : socket(listener),
          limits(bounds),
          log(logger),
          handlers(std::move(given)),
          caps(bounds.pageSessions, bounds.programSessions, bounds.sessions),
          workerCount(static_cast<size_t>(std::max(params->getMaxThreads(), 1))) {
        rules.tls = socket.context()->sslContext();
        rules.limits = limits;
        rules.keepAlive = params->getKeepAliveTimeout();
        rules.log = &log;
        rules.caps = &caps;
    }

    void run();
    void accept(Clock::time_point now);
    void settle(std::uint64_t id);
    void close(std::uint64_t id);
    bool evictOldestSilent(const std::string& why);
    void submit(std::uint64_t id, std::unique_ptr<Connection::Job> job);
    void serve(std::uint64_t id, const Connection::Job& job);
    int timeout() const;

    Poco::Net::SecureServerSocket socket;
    const Limits limits;
    Poco::Logger& log;
    const Handlers handlers;
    // Declared before `held`, so it is destroyed after the connections, whose rules point at it.
    SessionCaps caps;
    Connection::Rules rules;
    const size_t workerCount;
    std::unique_ptr<WorkerPool> workers;
    Platform::Poller poller;
    std::thread thread;
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    // Counts both connections that missed a deadline and silent ones closed to make room.
    std::atomic<std::uint64_t> expired{0};
    std::atomic<std::uint64_t> foreign{0};

    // The loop thread's own.
    std::unordered_map<std::uint64_t, Held> held;
    // Ordered by time, so the first entry is the next one due. The id in the pair keeps two
    // connections due at the same instant apart.
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
    std::deque<std::uint64_t>
        silent;  // in the order accepted; entries of connections no longer silent are skipped
    // Kept apart from the queue's size, because the queue still holds entries of connections that
    // have spoken or ended.
    size_t silentCount = 0;
    std::vector<std::uint64_t> again;  // connections with bytes left to read
    std::uint64_t nextId = LISTENER + 1;
    bool listening = false;

    // From the workers.
    std::mutex doneLock;
    std::vector<Done> done;
};

BoundedHTTPServer::BoundedHTTPServer(const Poco::Net::SecureServerSocket& socket,
                                     Poco::Net::HTTPServerParams::Ptr params, const Limits& limits,
                                     Poco::Logger& log, Handlers handlers)
    : _loop(new Loop(socket, params, limits, log, std::move(handlers))) {}

BoundedHTTPServer::~BoundedHTTPServer() { stop(); }

void BoundedHTTPServer::start() {
    // A second start does nothing, and neither does a start after stop.
    if (_loop->started.exchange(true) || _loop->stopping) return;
    Platform::ignoreBrokenPipes();
    // Every connection held is a descriptor.
    Platform::raiseOpenFileLimit(_loop->limits.connections + 256);
    // accept keeps taking connections until none is waiting. On a blocking descriptor that last
    // attempt would hold up the loop and every connection with it.
    const int fd = _loop->socket.impl()->sockfd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The main thread waits for the termination signals; none of these
    // threads may take one.
    Platform::QuietThreads quiet;
    // The pool must exist before the loop thread runs, since the loop uses it without checking.
    _loop->workers.reset(new WorkerPool(_loop->workerCount));
    _loop->thread = std::thread([loop = _loop.get()] { loop->run(); });
}

void BoundedHTTPServer::stop() {
    if (_loop->stopping.exchange(true)) return;
    // The flag is set before the wake, so a loop roused from its wait sees it and leaves.
    _loop->poller.wake();
    if (_loop->thread.joinable()) _loop->thread.join();
}

std::uint64_t BoundedHTTPServer::expiredConnections() const { return _loop->expired; }

std::uint64_t BoundedHTTPServer::foreignConnections() const { return _loop->foreign; }

// Milliseconds the poller may wait: 0 while some connection has bytes left to read, -1 when no
// deadline is filed.
int BoundedHTTPServer::Loop::timeout() const {
    if (!again.empty()) return 0;
    if (deadlines.empty()) return -1;
    // Rounded up, so that the loop does not wake just before a deadline and spin: 2.3 ms left
    // gives 3. A deadline already past gives 0, and a very distant one is cut to INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        0, std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
}

void BoundedHTTPServer::Loop::run() {
    Platform::nameThisThread("zav-connections");
    const int listenFd = socket.impl()->sockfd();
    poller.watch(listenFd, LISTENER, Platform::Poller::READ);
    listening = true;
    std::vector<Platform::Poller::Event> events;
    while (!stopping) {
        poller.wait(events, timeout());
        if (stopping) break;
        Clock::time_point now = Clock::now();
        for (const Platform::Poller::Event& event : events) {
            if (event.tag == LISTENER) {
                accept(now);
                continue;
            }
            // Looked up afresh for each event, because an earlier event of the same batch may have
            // closed this connection, as when accept evicts a silent one.
            auto it = held.find(event.tag);
            if (it == held.end()) continue;
            it->second.connection->ready(event.ready, now);
            settle(event.tag);
        }
        // The list is taken out first because settle may add the same ids again. Those wait for
        // the next round, so one busy connection cannot keep the loop here.
        std::vector<std::uint64_t> readAgain;
        readAgain.swap(again);
        for (std::uint64_t id : readAgain) {
            auto it = held.find(id);
            if (it == held.end()) continue;
            it->second.connection->ready(0, now);
            settle(id);
        }
        // Swapping keeps the lock short: workers can deliver more answers while these are being
        // handled.
        std::vector<Done> answers;
        {
            std::lock_guard<std::mutex> guard(doneLock);
            answers.swap(done);
        }
        for (Done& answer : answers) {
            auto it = held.find(answer.id);
            if (it == held.end()) continue;
            it->second.connection->answered(std::move(answer.bytes), answer.closeStatus, now);
            settle(answer.id);
        }
        // Read again, since the work above took time. Deadlines come after the answers, so an
        // answer already delivered is handed over before its connection can expire.
        now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            const std::uint64_t id = deadlines.begin()->second;
            deadlines.erase(deadlines.begin());
            // The id is sure to be found, because close removes a connection's deadline along with
            // the connection. The entry is gone from the set, so `filed` is reset and settle can
            // file the next deadline.
            Held& one = held.at(id);
            one.filed = Clock::time_point::max();
            // Counted before the client can see its connection end.
            if (!one.connection->missed().empty()) ++expired;
            one.connection->expire(now);
            settle(id);
        }
    }
    poller.watch(listenFd, LISTENER, 0);
    // Requests being served are finished (their answers are not sent), and
    // every connection ends.
    workers->stop();
    while (!held.empty()) close(held.begin()->first);
}

void BoundedHTTPServer::Loop::accept(Clock::time_point now) {
    const int listenFd = socket.impl()->sockfd();
    for (int n = 0; n < ACCEPT_BURST; ++n) {
        const int fd = Platform::acceptConnection(listenFd);
        if (fd < 0) {
            // These errors concern a single attempt and not the listening socket, so the next
            // connection is tried, within the same burst.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the oldest silent connection makes
                // room, or none is taken until a connection ends.
                if (evictOldestSilent("silent while the service had no room for more")) continue;
                // close starts the watching again as soon as a connection ends.
                poller.watch(listenFd, LISTENER, 0);
                listening = false;
            }
            return;
        }
        std::string client = "(gone)";
        long uid = -1;
        bool admitted = false;
        try {
            const Poco::Net::SocketAddress peer = addressOf(fd, true);
            client = peer.toString();
            // `uid` stays -1 unless the owner is found, which decides the wording of the warning
            // below.
            admitted = PeerAccount::admit(peer, addressOf(fd, false), uid);
        } catch (const Poco::Exception&) {
            admitted = false;  // gone before it was looked at
        }
        if (!admitted) {
            ++foreign;
            log.warning("Connection from " + client + " refused: " +
                        (uid >= 0
                             ? "made by another account of this machine (uid " + std::to_string(uid) + ")"
                             : "its owner cannot be found"));
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
        // At the limit a newcomer gets in only by taking the place of a silent connection. With a
        // limit of 100 and 100 held, an eviction leaves 99 and the newcomer makes 100 again; if
        // none is silent, it is refused.
        if (held.size() >= limits.connections &&
            !evictOldestSilent("silent while " + std::to_string(held.size()) + " connections were open")) {
            log.warning("Connection from " + client + " refused: " + std::to_string(held.size()) +
                        " connections are open");
            ::close(fd);
            continue;
        }
        // The silent ones have their own, separate limit. With a limit of 32 and 32 waiting, the
        // oldest goes and the newcomer brings the count back to 32. An eviction just above has
        // already lowered the count.
        if (silentCount >= limits.silent)
            evictOldestSilent("silent while " + std::to_string(silentCount) + " others waited");
        // Ids only rise and are not reused, so a late answer or a stale queue entry cannot reach a
        // different connection.
        const std::uint64_t id = nextId++;
        Held& one = held[id];
        one.connection.reset(new Connection(id, fd, client, now, rules));
        silent.push_back(id);
        ++silentCount;
        // This first settle makes the new connection known to the poller and files its deadline.
        settle(id);
    }
}

// Closes the connection that has been silent longest and returns true, or returns false when none
// is silent. Stale entries met on the way are dropped for good.
bool BoundedHTTPServer::Loop::evictOldestSilent(const std::string& why) {
    while (!silent.empty()) {
        const std::uint64_t id = silent.front();
        silent.pop_front();
        auto it = held.find(id);
        if (it == held.end() || !it->second.silent) continue;
        ++expired;
        log.warning("Connection from " + it->second.connection->client() + " closed: " + why);
        // Never a TLS byte: the handshake has not begun.
        it->second.connection->abort();
        close(id);
        return true;
    }
    return false;
}

// Must follow every call that may change a connection's state. It may close the connection, so
// callers must not use an iterator or reference to it afterwards.
void BoundedHTTPServer::Loop::settle(std::uint64_t id) {
    auto it = held.find(id);
    if (it == held.end()) return;
    Held& one = it->second;
    Connection& connection = *one.connection;
    // The job is taken before the phase is looked at, so a finished request reaches the workers
    // whatever state the connection is in.
    if (std::unique_ptr<Connection::Job> job = connection.takeJob()) submit(id, std::move(job));
    // A connection leaves the silent state once and does not return to it; its queue entry stays
    // behind for evictOldestSilent to skip.
    if (one.silent && connection.phase() != Connection::SILENT) {
        one.silent = false;
        --silentCount;
    }
    if (connection.phase() == Connection::DONE) {
        close(id);
        return;
    }
    const int interest = connection.interest();
    // The poller is called only when the interest differs from what it was last told.
    if (interest != one.watched) {
        poller.watch(connection.fd(), id, interest);
        one.watched = interest;
    }
    const Clock::time_point deadline = connection.deadline();
    if (deadline != one.filed) {
        // The old entry can be found only by its exact time, which is why `filed` remembers it.
        if (one.filed != Clock::time_point::max()) deadlines.erase({one.filed, id});
        if (deadline != Clock::time_point::max()) deadlines.insert({deadline, id});
        one.filed = deadline;
    }
    if (connection.readAgain()) again.push_back(id);
}

void BoundedHTTPServer::Loop::close(std::uint64_t id) {
    auto it = held.find(id);
    if (it == held.end()) return;
    Held& one = it->second;
    // The poller has to let go of the descriptor while the connection still exists to name it;
    // erasing the entry destroys the connection.
    poller.watch(one.connection->fd(), id, 0);
    if (one.filed != Clock::time_point::max()) deadlines.erase({one.filed, id});
    if (one.silent) --silentCount;
    held.erase(it);
    // A connection that ended has freed a descriptor, so accepting resumes if it was paused.
    // During shutdown the listening socket stays unwatched.
    if (!listening && !stopping) {
        poller.watch(socket.impl()->sockfd(), LISTENER, Platform::Poller::READ);
        listening = true;
    }
}

void BoundedHTTPServer::Loop::submit(std::uint64_t id, std::unique_ptr<Connection::Job> job) {
    // Shared ownership keeps the task copyable, which a lambda holding a unique_ptr would not be,
    // and the request lives as long as the task.
    std::shared_ptr<const Connection::Job> request(std::move(job));
    workers->submit([this, id, request] { serve(id, *request); });
}

// Runs on a worker thread, so it must not touch the connections: it calls a handler and leaves the
// result in `done`.
void BoundedHTTPServer::Loop::serve(std::uint64_t id, const Connection::Job& job) {
    // A page answer keeps this normal close status; a session replaces it with its own.
    Done answer{id, std::string(), WebSocketRequestHandler::NORMAL_CLOSE};
    if (job.page) {
        try {
            answer.bytes = handlers.page(*job.page, job.client, log);
        } catch (const std::exception&) {
            // As the HTTP layer answers a handler that gave up.
            answer.bytes = HttpAnswer::error(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        }
    } else {
        try {
            WebSocketRequestHandler::Answer served = handlers.session(job.uri, job.message, job.origin, log);
            answer.bytes.swap(served.bytes);
            answer.closeStatus = served.closeStatus;
        } catch (const std::exception&) {
            // A failure no service answered: the session ends without a result.
            answer.closeStatus = 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(doneLock);
        done.push_back(std::move(answer));
    }
    // Without the wake the answer could lie unsent until the next event or deadline, and with
    // neither in sight the loop would not wake for it.
    poller.wake();
}
