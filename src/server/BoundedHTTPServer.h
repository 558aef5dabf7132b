#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Timespan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/WebSocketRequestHandler.h"

// The HTTPS server of the service: one thread holds every connection while
// it waits for its client, and workers serve requests that have come whole.
//
// A client that says nothing, says too little too slowly, or does not read
// what it is sent, costs a few kilobytes and a place in the poller, never a
// worker: the holding thread reads each connection's TLS handshake, request
// head and (for a WebSocket session) request message as its bytes come, and
// writes each answer as the socket takes it. A worker takes a connection
// only when its request is whole (a session's message, or a request for the
// status page), and hands the answer back to the holding thread.
//
// Every phase of a connection has a deadline; a connection that misses one
// is dropped at once, its memory freed, and the log says which
// ("Connection from <address> closed: <why>", warning):
//
//   from acceptance   TLS handshake and request head   Limits::head      "no request within 5 s"
//   from acceptance   the whole request message        Limits::request   "request not complete within 10 s"
//   from its answer   the answer read by the client    Limits::answer    "answer not read within 10 s"
//
// A worker's work itself has no deadline. After the answer the connection
// ends as a connection should, within Limits::closeWait: a session waits
// for the page's close frame, an HTTP answer that closes the connection for
// the client's end. A connection kept alive after an HTTP answer must bring
// its next request head within the keep-alive time-out of the parameters.
// These ordinary ends are not logged.
//
// A client of this machine that runs under another account is refused as
// soon as it is accepted, before TLS.
class BoundedHTTPServer {
public:
    struct Limits {
        Poco::Timespan head = Poco::Timespan(5, 0);
        Poco::Timespan request = Poco::Timespan(10, 0);
        // Zero: as long as `request`.
        Poco::Timespan answer = Poco::Timespan(0);
        Poco::Timespan closeWait = Poco::Timespan(2, 0);
        // Open WebSocket sessions: of one web page (by its origin), of the
        // local programs together (no Origin), and in all. One more is
        // refused with 503.
        int pageSessions = 32;
        int programSessions = 64;
        int sessions = 256;
        // Connections whose client has sent nothing yet; when one more
        // comes, the oldest is closed (a real client speaks at once, so it
        // is the oldest that is idle).
        size_t silent = 1024;
        // Connections held in all; beyond them a new one is closed at once
        // (after the oldest silent ones have made room).
        size_t connections = 4096;
    };

    // What the workers run: the answer to a request for the status page
    // (empty: none, the connection just closes), and the answer to a
    // session's request message.
    struct Handlers {
        std::function<std::string(const Poco::Net::HTTPRequest& request, const std::string& client,
                                  Poco::Logger& log)>
            page;
        std::function<WebSocketRequestHandler::Answer(const std::string& uri, const std::string& message,
                                                      const std::string& origin, Poco::Logger& log)>
            session;

        // The service's own: PageRequestHandler::respond and
        // WebSocketRequestHandler::serve with `context`, which must outlive
        // the server.
        static Handlers service(ServiceContext& context);
    };

    // Serves the connections of `socket` with its TLS context;
    // `params->getMaxThreads()` workers, `params->getKeepAliveTimeout()`
    // between the requests of a kept-alive connection.
    BoundedHTTPServer(const Poco::Net::SecureServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      const Limits& limits, Poco::Logger& log, Handlers handlers);
    ~BoundedHTTPServer();
    BoundedHTTPServer(const BoundedHTTPServer&) = delete;
    BoundedHTTPServer& operator=(const BoundedHTTPServer&) = delete;

    // Starts accepting connections; stop() ends that, closes every
    // connection and returns once the workers have finished the requests
    // they hold (the process may end right after it, taking Poco's static
    // buffers with it).
    void start();
    void stop();

    // Connections dropped because they missed a deadline.
    std::uint64_t expiredConnections() const;
    // Connections refused because another account of this machine made them.
    std::uint64_t foreignConnections() const;

    struct Loop;

private:
    std::unique_ptr<Loop> _loop;
};
