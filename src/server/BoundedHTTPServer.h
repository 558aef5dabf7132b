#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server/ConnectionWatchdog.h"

// The HTTP(S) server of the service: Poco's HTTP server connections on
// worker threads, each connection under a watchdog so that a client that
// says nothing (or too little, too slowly) cannot keep a worker for long.
//
// One thread accepts connections and holds each until its client has sent
// something: a connection that stays silent never takes a worker or a place
// in the queue, and is closed when its head limit passes. A client of this
// machine that runs under another account is refused at once, before TLS.
//
// A connection must bring its TLS handshake and request head within
// `Limits::head` of being accepted, whether it waits for bytes, in the queue
// or on a worker; and then (a WebSocket session) its whole request message
// within `Limits::request` of being accepted; the session lifts the limit once
// the message is complete, so a service may take as long as its work needs.
// A connection that misses either limit is shut down and logged (warning).
// After a request has been answered, a kept-alive connection must bring its
// next request head within the keep-alive time-out of the server parameters,
// or it is closed without a word.
class BoundedHTTPServer {
public:
    struct Limits {
        Poco::Timespan head = Poco::Timespan(5, 0);
        Poco::Timespan request = Poco::Timespan(10, 0);
    };
    // Silent connections held at once; when one more comes, the oldest is
    // closed (a real client speaks at once, so it is the oldest that is idle).
    static const size_t MAX_SILENT = 256;

    // Workers from Poco's default thread pool.
    BoundedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                      const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      const Limits& limits, Poco::Logger& log);
    BoundedHTTPServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::ThreadPool& pool,
                      const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      const Limits& limits, Poco::Logger& log);
    ~BoundedHTTPServer();
    BoundedHTTPServer(const BoundedHTTPServer&) = delete;
    BoundedHTTPServer& operator=(const BoundedHTTPServer&) = delete;

    // Starts accepting connections; stop() ends that and returns once the
    // workers have finished the connections they hold (the process may end
    // right after it, taking Poco's static buffers with it).
    void start();
    void stop();

    // Connections shut down because they missed a limit.
    std::uint64_t expiredConnections() const;
    // Connections refused because another account of this machine made them.
    std::uint64_t foreignConnections() const;

private:
    struct Silent;
    void run();
    void handOver(const Poco::Net::StreamSocket& socket, std::chrono::steady_clock::time_point accepted);
    void closeSilent(Silent& silent, const std::string& why);

    Poco::Net::ServerSocket _socket;
    Poco::Net::HTTPServerParams::Ptr _params;
    Limits _limits;
    Poco::Logger& _log;
    std::string _what;
    std::shared_ptr<ConnectionWatchdog> _watchdog;
    Poco::ThreadPool& _pool;
    Poco::Net::TCPServerDispatcher* _dispatcher = nullptr;
    std::thread _thread;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stopping{false};
    std::atomic<std::uint64_t> _silentExpired{0};
    std::atomic<std::uint64_t> _foreign{0};
};
