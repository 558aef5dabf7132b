#pragma once

#include <memory>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include "server/ConnectionWatchdog.h"

// The HTTP(S) server of the service: Poco's HTTP server connections on a TCP
// server, each connection under a watchdog so that a client that says
// nothing (or too little, too slowly) cannot keep a worker for long.
//
// A connection must bring its TLS handshake and request head within
// `Limits::head`, and then (a WebSocket session) its whole request message
// within `Limits::request` of the connection's start; the session lifts the
// limit once the message is complete, so a service may take as long as its
// work needs. A connection that misses either limit is shut down and logged
// (warning). After a request has been answered, a kept-alive connection must
// bring its next request head within the keep-alive time-out of the server
// parameters, or it is closed without a word. With 16 workers, 16 silent
// clients thus hold back a real request by at most `Limits::request`.
class BoundedHTTPServer : public Poco::Net::TCPServer {
public:
    struct Limits {
        Poco::Timespan head = Poco::Timespan(5, 0);
        Poco::Timespan request = Poco::Timespan(10, 0);
    };

    // Workers from Poco's default thread pool.
    BoundedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, const Poco::Net::ServerSocket& socket,
                      Poco::Net::HTTPServerParams::Ptr params, const Limits& limits, Poco::Logger& log);
    BoundedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                      const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      const Limits& limits, Poco::Logger& log);
    ~BoundedHTTPServer() override;

    // Connections shut down because they missed a limit.
    std::uint64_t expiredConnections() const;

private:
    BoundedHTTPServer(std::shared_ptr<ConnectionWatchdog> watchdog, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                      Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
                      Poco::Net::HTTPServerParams::Ptr params, const Limits& limits);

    std::shared_ptr<ConnectionWatchdog> _watchdog;
};
