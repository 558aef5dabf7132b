#include "server/BoundedHTTPServer.h"

#include <algorithm>
#include <string>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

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

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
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

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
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
                             const BoundedHTTPServer::Limits& limits, std::shared_ptr<ConnectionWatchdog> watchdog)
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

BoundedHTTPServer::BoundedHTTPServer(HTTPRequestHandlerFactory::Ptr handlers, const Poco::Net::ServerSocket& socket,
                                     Poco::Net::HTTPServerParams::Ptr params, const Limits& limits, Poco::Logger& log)
    : BoundedHTTPServer(handlers, Poco::ThreadPool::defaultPool(), socket, params, limits, log) {}

BoundedHTTPServer::BoundedHTTPServer(HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                                     const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                     const Limits& limits, Poco::Logger& log)
    : BoundedHTTPServer(std::make_shared<ConnectionWatchdog>(log), handlers, pool, socket, params, limits) {}

BoundedHTTPServer::BoundedHTTPServer(std::shared_ptr<ConnectionWatchdog> watchdog,
                                     HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                                     const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                     const Limits& limits)
    : Poco::Net::TCPServer(new WatchedConnectionFactory(handlers, params, limits, watchdog), pool, socket, params),
      _watchdog(watchdog) {}

BoundedHTTPServer::~BoundedHTTPServer() = default;

std::uint64_t BoundedHTTPServer::expiredConnections() const { return _watchdog->expiredCount(); }
