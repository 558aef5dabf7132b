#include "server/BoundedHTTPServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "server/PeerAccount.h"

namespace {

using Poco::Net::HTTPRequestHandlerFactory;

std::string seconds(const Poco::Timespan& span) {
    return std::to_string((span.totalMilliseconds() + 999) / 1000) + " s";
}

// A request's own handler; once it is done, the connection may be kept
// alive for the next request, whose head must then come within the
// keep-alive time counted afresh. One that does not come is the ordinary end
// of a kept-alive connection, not worth a warning.
class ThenNextRequest : public Poco::Net::HTTPRequestHandler {
public:
    ThenNextRequest(Poco::Net::HTTPRequestHandler* handler, Poco::Timespan keepAlive)
        : _handler(handler), _keepAlive(keepAlive) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        _handler->handleRequest(request, response);
        ConnectionWatchdog::startOver(_keepAlive, std::string());
    }

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> _handler;
    Poco::Timespan _keepAlive;
};

// Hands every request to the service's own factory; a request head has
// arrived by then, so the connection's limit becomes the one for the whole
// request.
class HeadArrived : public HTTPRequestHandlerFactory {
public:
    HeadArrived(HTTPRequestHandlerFactory::Ptr handlers, const BoundedHTTPServer::Limits& limits,
                Poco::Timespan keepAlive)
        : _handlers(handlers),
          _limits(limits),
          _keepAlive(keepAlive),
          _what("request not complete within " + seconds(limits.request)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override {
        ConnectionWatchdog::limitFromStart(_limits.request, _what);
        Poco::Net::HTTPRequestHandler* handler = _handlers->createRequestHandler(request);
        if (!handler) return nullptr;
        return new ThenNextRequest(handler, _keepAlive);
    }

private:
    HTTPRequestHandlerFactory::Ptr _handlers;
    BoundedHTTPServer::Limits _limits;
    Poco::Timespan _keepAlive;
    std::string _what;
};

// One HTTP server connection, watched from its first byte (the TLS handshake
// happens in the first read) to its end.
class WatchedConnection : public Poco::Net::TCPServerConnection {
public:
    WatchedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      HTTPRequestHandlerFactory::Ptr handlers, std::shared_ptr<ConnectionWatchdog> watchdog,
                      const BoundedHTTPServer::Limits& limits, const std::string& what)
        : Poco::Net::TCPServerConnection(socket),
          _http(socket, params, handlers),
          _watchdog(std::move(watchdog)),
          _limits(limits),
          _what(what) {}

    void run() override {
        ConnectionWatchdog::Watch watch(*_watchdog, socket());
        // Its time ran out in the queue: the watchdog has closed it already.
        if (ConnectionWatchdog::expired()) return;
        ConnectionWatchdog::limitFromStart(std::min(_limits.head, _limits.request), _what);
        _http.run();
    }

private:
    Poco::Net::HTTPServerConnection _http;
    std::shared_ptr<ConnectionWatchdog> _watchdog;
    BoundedHTTPServer::Limits _limits;
    std::string _what;
};

class WatchedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    WatchedConnectionFactory(HTTPRequestHandlerFactory::Ptr handlers, Poco::Net::HTTPServerParams::Ptr params,
                             const BoundedHTTPServer::Limits& limits,
                             std::shared_ptr<ConnectionWatchdog> watchdog)
        : _handlers(new HeadArrived(handlers, limits, params->getKeepAliveTimeout())),
          _params(params),
          _limits(limits),
          _watchdog(std::move(watchdog)),
          _what("no request within " + seconds(std::min(limits.head, limits.request))) {}

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new WatchedConnection(socket, _params, _handlers, _watchdog, _limits, _what);
    }

private:
    HTTPRequestHandlerFactory::Ptr _handlers;
    Poco::Net::HTTPServerParams::Ptr _params;
    BoundedHTTPServer::Limits _limits;
    // Shared with every connection: a connection may still run on a worker
    // after the server object is gone.
    std::shared_ptr<ConnectionWatchdog> _watchdog;
    std::string _what;
};

}  // namespace

BoundedHTTPServer::BoundedHTTPServer(HTTPRequestHandlerFactory::Ptr handlers,
                                     const Poco::Net::ServerSocket& socket,
                                     Poco::Net::HTTPServerParams::Ptr params, const Limits& limits,
                                     Poco::Logger& log)
    : BoundedHTTPServer(handlers, Poco::ThreadPool::defaultPool(), socket, params, limits, log) {}

BoundedHTTPServer::BoundedHTTPServer(HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                                     const Poco::Net::ServerSocket& socket,
                                     Poco::Net::HTTPServerParams::Ptr params, const Limits& limits,
                                     Poco::Logger& log)
    : _socket(socket),
      _params(params),
      _limits(limits),
      _log(log),
      _what("no request within " + seconds(std::min(limits.head, limits.request))),
      _watchdog(std::make_shared<ConnectionWatchdog>(log)),
      _pool(pool) {
    _dispatcher = new Poco::Net::TCPServerDispatcher(
        new WatchedConnectionFactory(handlers, params, limits, _watchdog), pool, params);
    if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        _dispatcher->release();
        throw Poco::IOException("cannot make the acceptor's wake-up pipe");
    }
}

BoundedHTTPServer::~BoundedHTTPServer() {
    stop();
    _dispatcher->release();
    ::close(_wake[0]);
    ::close(_wake[1]);
}

void BoundedHTTPServer::start() {
    if (_thread.joinable() || _stopping) return;
    // Accepting never blocks the thread that also watches the silent ones.
    const int fd = _socket.impl()->sockfd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    _thread = std::thread([this] { run(); });
}

void BoundedHTTPServer::stop() {
    if (_stopping.exchange(true)) return;
    if (_thread.joinable()) {
        const char wake = 1;
        while (::write(_wake[1], &wake, 1) < 0 && errno == EINTR) {
        }
        _thread.join();
    }
    _dispatcher->stop();
    _pool.joinAll();
}

std::uint64_t BoundedHTTPServer::expiredConnections() const {
    return _watchdog->expiredCount() + _silentExpired;
}

std::uint64_t BoundedHTTPServer::foreignConnections() const { return _foreign; }

struct BoundedHTTPServer::Silent {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point accepted;
    std::string client;
};

void BoundedHTTPServer::closeSilent(Silent& silent, const std::string& why) {
    ++_silentExpired;
    _log.warning("Connection from " + silent.client + " closed: " + why);
    // Never a TLS byte: the handshake has not begun.
    ::shutdown(silent.socket.impl()->sockfd(), SHUT_RDWR);
    silent.socket.impl()->close();
}

void BoundedHTTPServer::handOver(const Poco::Net::StreamSocket& socket,
                                 std::chrono::steady_clock::time_point accepted) {
    // Only this thread adds to the queue, so it cannot fill up in between.
    if (_dispatcher->queuedConnections() >= _params->getMaxQueued()) return;  // closed as it goes
    _watchdog->queued(socket, accepted, std::min(_limits.head, _limits.request), _what);
    _dispatcher->enqueue(socket);
}

void BoundedHTTPServer::run() {
    using Clock = std::chrono::steady_clock;
    const Clock::duration head =
        std::chrono::microseconds(std::min(_limits.head, _limits.request).totalMicroseconds());
    const std::string late = "no request within " + seconds(std::min(_limits.head, _limits.request));
    std::deque<Silent> silent;  // in the order they came, so the first is the first due
    std::vector<pollfd> fds;
    while (!_stopping) {
        fds.assign(2, pollfd{});
        fds[0].fd = _wake[0];
        fds[0].events = POLLIN;
        fds[1].fd = _socket.impl()->sockfd();
        fds[1].events = POLLIN;
        for (const Silent& one : silent) fds.push_back(pollfd{one.socket.impl()->sockfd(), POLLIN, 0});
        int wait = -1;
        if (!silent.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silent.front().accepted +
                                                                                    head - Clock::now()) +
                              std::chrono::milliseconds(1);
            wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
        if (_stopping) break;

        // Bytes (or the end) have come: from here on a worker serves it.
        std::deque<Silent> still;
        for (size_t i = 0; i < silent.size(); ++i) {
            if (fds[i + 2].revents != 0)
                handOver(silent[i].socket, silent[i].accepted);
            else
                still.push_back(std::move(silent[i]));
        }
        silent.swap(still);
        const Clock::time_point now = Clock::now();
        while (!silent.empty() && silent.front().accepted + head <= now) {
            closeSilent(silent.front(), late);
            silent.pop_front();
        }

        if (!(fds[1].revents & POLLIN)) continue;
        // A few at a time, so that those already waiting are looked at often.
        for (int n = 0; n < 16; ++n) {
            Poco::Net::StreamSocket socket;
            try {
                socket = _socket.acceptConnection();
            } catch (const Poco::Exception&) {
                break;  // none left (or one that went before it was taken)
            }
            const Clock::time_point accepted = Clock::now();
            std::string client;
            try {
                client = socket.peerAddress().toString();
            } catch (const Poco::Exception&) {
                client = "(gone)";
            }
            long uid = -1;
            if (!PeerAccount::admit(socket, uid)) {
                ++_foreign;
                _log.warning(
                    "Connection from " + client + " refused: " +
                    (uid >= 0 ? "made by another account of this machine (uid " + std::to_string(uid) + ")"
                              : "its owner cannot be found"));
                ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
                socket.impl()->close();
                continue;
            }
            try {
                socket.setNoDelay(true);
            } catch (const Poco::Exception&) {
            }
            if (silent.size() >= MAX_SILENT) {
                closeSilent(silent.front(), "silent while " + std::to_string(MAX_SILENT) + " others waited");
                silent.pop_front();
            }
            silent.push_back(Silent{socket, accepted, client});
        }
    }
}
