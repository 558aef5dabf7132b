#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Timespan.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/BoundedHTTPServer.h"
#include "server/MessageReader.h"
#include "server/TlsChannel.h"

class SessionCaps;

// One connection as the holding thread of BoundedHTTPServer sees it: what
// it waits for, what it has read and has yet to write, and its deadline.
// Every call does what can be done without waiting and returns. Only the
// holding thread touches a connection; a worker gets a copy of the request
// it serves and hands back bytes.
//
//   accepted -> SILENT -> HANDSHAKE -> HEAD -> MESSAGE -> WORKING -> SENDING -> CLOSE_WAIT -> DONE
//                                        \-> WORKING (status page) -> SENDING -> LINGER -> DONE
//                                        \-> SENDING (a refusal) -> LINGER, or HEAD again (kept alive)
class Connection {
public:
    using Clock = std::chrono::steady_clock;

    enum Phase {
        SILENT,      // accepted; the client has sent nothing (no TLS yet)
        HANDSHAKE,   // the TLS handshake
        HEAD,        // an HTTP request head
        MESSAGE,     // a session's request message
        WORKING,     // a worker has the request
        SENDING,     // the client is to take what is written
        CLOSE_WAIT,  // the page is to answer this side's close frame
        LINGER,      // the client is to end the connection after the last answer
        DONE,        // over: to be closed
    };

    // What the connections of one server share; the server keeps it.
    struct Rules {
        SSL_CTX* tls = nullptr;
        BoundedHTTPServer::Limits limits;
        Poco::Timespan keepAlive;
        Poco::Logger* log = nullptr;
        SessionCaps* caps = nullptr;
    };

    // A request that has come whole, for a worker.
    struct Job {
        // The status page: its request; null for a session's message.
        std::shared_ptr<const Poco::Net::HTTPRequest> page;
        std::string client;
        std::string uri, message, origin;
    };

    // The largest HTTP request head.
    static constexpr size_t MAX_HEAD = 64 * 1024;

    // `fd` is the connection's non-blocking socket, closed with the object.
    Connection(std::uint64_t id, int fd, const std::string& client, Clock::time_point accepted,
               const Rules& rules);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id() const { return _id; }
    int fd() const { return _fd; }
    Phase phase() const { return _phase; }
    const std::string& client() const { return _client; }
    Clock::time_point accepted() const { return _accepted; }

    // The socket is ready for `events` (Platform::Poller bits), or, with
    // none, there is more to read than the last call took.
    void ready(int events, Clock::time_point now);
    // A worker's answer to the job: the bytes to send (for a session they
    // end with a close frame of `closeStatus`; for the page, none means no
    // answer at all).
    void answered(std::string bytes, int closeStatus, Clock::time_point now);
    // The deadline of the phase it is in, when missing it counts: its text
    // for the log ("no request within 5 s"); empty when the phase ends
    // that way as a matter of course (a kept-alive connection that brings
    // no further request, a close that is not answered).
    std::string missed() const;
    // The deadline has passed: the connection is dropped, with the line the
    // log says about it when it missed one that counts.
    void expire(Clock::time_point now);
    // Drops the connection at once: a reset, and nothing of it kept.
    void abort();

    // When the connection is to be dropped (Clock::time_point::max(): no deadline).
    Clock::time_point deadline() const;
    // What the socket is to be watched for (Platform::Poller bits).
    int interest() const;
    // Bytes were left to read when the last call stopped.
    bool readAgain() const { return _readAgain; }
    // The request a worker is to serve, once.
    std::unique_ptr<Job> takeJob() { return std::move(_job); }

private:
    enum After { AFTER_CLOSE_WAIT, AFTER_LINGER, AFTER_KEEP_ALIVE, AFTER_DONE };

    void handshake();
    bool wantsToRead() const;
    void readSome();
    void linger();
    void onHeadBytes(TlsChannel::Status status);
    void onRequestHead(const std::string& head, TlsChannel::Status status);
    void onMessageBytes(std::string bytes, MessageReader::Next next);
    void onCloseWaitBytes(TlsChannel::Status status);
    void send(const std::string& bytes, After after);
    void flush();
    void afterSending();
    void finish(bool polite);
    Poco::Logger& log() const { return *_rules.log; }

    const std::uint64_t _id;
    const int _fd;
    const std::string _client;
    const Clock::time_point _accepted;
    const Rules& _rules;
    Phase _phase = SILENT;
    Clock::time_point _now;
    Clock::time_point _start;  // of the request's time: acceptance, or the last answer of a kept-alive one
    Clock::time_point _sendStart;  // when the answer was ready
    Clock::time_point _closeStart;
    bool _keptAlive = false;  // waiting for the next request head after an answer

    std::unique_ptr<TlsChannel> _tls;
    TlsChannel::Status _handshakeWants = TlsChannel::WANT_READ;
    TlsChannel::Status _readWants = TlsChannel::WANT_READ;
    TlsChannel::Status _writeWants = TlsChannel::WANT_WRITE;
    bool _readAgain = false;
    std::string _in;    // read and not yet used (a request head, bytes after it)
    std::string _out;   // to write
    size_t _outAt = 0;  // of `_out`, written so far
    After _after = AFTER_DONE;

    std::unique_ptr<MessageReader> _reader;
    bool _session = false;  // a session's place is taken (given back at the end)
    std::string _origin;
    std::string _uri;
    bool _peerClosed = false;
    std::unique_ptr<Job> _job;
};
