#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Time limits on connections, kept by one thread of its own.
//
// A worker that reads from a client blocks in the TLS and HTTP layers, where
// a receive time-out restarts with every byte: a client that trickles bytes,
// or sends nothing at all, would hold the worker for as long as it likes. A
// watched connection has a deadline instead; when it passes, the watchdog
// shuts the socket down, every blocked read on it returns at once, and the
// worker is free again.
//
//   ConnectionWatchdog::Watch watch(watchdog, socket);     // on the connection's worker thread
//   ConnectionWatchdog::limit(Poco::Timespan(5, 0), "no request");
//   ...
//   ConnectionWatchdog::unlimited();                       // from here on no limit
class ConnectionWatchdog {
public:
    explicit ConnectionWatchdog(Poco::Logger& log);
    ~ConnectionWatchdog();
    ConnectionWatchdog(const ConnectionWatchdog&) = delete;
    ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

    using Clock = std::chrono::steady_clock;

    // Watches one connection on the calling thread while alive (no limit
    // until one is set). The watchdog keeps a descriptor of its own for the
    // socket, so it never shuts down a connection that took over the number.
    // A connection put under watch by `queued` is taken over with its time
    // and deadline as they stand.
    class Watch {
    public:
        Watch(ConnectionWatchdog& watchdog, const Poco::Net::StreamSocket& socket);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class ConnectionWatchdog;
        ConnectionWatchdog& _watchdog;
        std::uint64_t _id = 0;
        Watch* _outer;
    };

    // Watches a connection that waits for a worker: it is shut down at
    // `accepted` + `within` unless a Watch has taken it over by then, and its
    // time counts from `accepted`. Its socket must stay open until a Watch
    // takes it over (the queue holds it).
    void queued(const Poco::Net::StreamSocket& socket, Clock::time_point accepted, Poco::Timespan within,
                const std::string& what);

    // For the connection watched on the calling thread (nothing happens on a
    // thread that watches none): it must be done with what it is doing within
    // `within` from now, else it is shut down and, when `what` is not empty,
    // the log says "Connection from <address> closed: <what>" (warning).
    static void limit(Poco::Timespan within, const std::string& what);
    // The same with the deadline counted from when the watch began.
    static void limitFromStart(Poco::Timespan within, const std::string& what);
    static void unlimited();
    // The connection's time counts afresh from now (a kept-alive connection
    // between requests): later limits "from start" count from here, and the
    // connection must be done within `within` from now.
    static void startOver(Poco::Timespan within, const std::string& what);
    // Whether the connection watched on the calling thread was shut down by
    // its deadline.
    static bool expired();

    // Connections shut down by a deadline so far.
    std::uint64_t expiredCount() const;

private:
    struct Entry {
        int fd = -1;
        int socketFd = -1;  // the queue's socket, while no Watch has it
        bool queued = false;
        std::string client;
        Clock::time_point start;
        bool limited = false;
        Clock::time_point deadline;
        std::string what;
        bool expired = false;
    };

    void setLimit(std::uint64_t id, Clock::time_point deadline, const std::string& what);
    // Marks a connection past its deadline as expired (under the lock) and
    // gives the line the log says about it, or an empty text.
    std::string expire(Entry& entry);
    void run();

    Poco::Logger& _log;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::map<std::uint64_t, Entry> _entries;
    std::uint64_t _nextId = 1;
    std::uint64_t _expired = 0;
    bool _stopping = false;
    std::thread _thread;
};
