#include "server/Connection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/Platform.h"
#include "server/HttpAnswer.h"
#include "server/RequestRouter.h"
#include "server/ServerFrame.h"
#include "server/SessionCaps.h"
#include "server/WebSocketRequestHandler.h"

namespace {

// What one call reads at most before the holding thread turns to the other
// connections (and comes back).
const size_t READ_BURST = 256 * 1024;
// Answers to pings that may wait to be written: a page that pings and does
// not read its pongs is not read from meanwhile.
const size_t OUT_BACKLOG = 64 * 1024;

std::chrono::steady_clock::duration span(const Poco::Timespan& timespan) {
    return std::chrono::microseconds(timespan.totalMicroseconds());
}

std::string seconds(const Poco::Timespan& span) {
    return std::to_string((span.totalMilliseconds() + 999) / 1000) + " s";
}

Poco::Timespan headLimit(const BoundedHTTPServer::Limits& limits) {
    return std::min(limits.head, limits.request);
}

Poco::Timespan answerLimit(const BoundedHTTPServer::Limits& limits) {
    return limits.answer > Poco::Timespan(0) ? limits.answer : limits.request;
}

// Where the request head in `bytes` ends (after its empty line), or npos.
size_t headEnd(const std::string& bytes) {
    for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string::npos;
}

bool hasBody(const Poco::Net::HTTPRequest& request) {
    return request.getChunkedTransferEncoding() ||
           (request.hasContentLength() && request.getContentLength64() > 0);
}

}  // namespace

Connection::Connection(std::uint64_t id, int fd, const std::string& client, Clock::time_point accepted,
                       const Rules& rules)
    : _id(id),
      _fd(fd),
      _client(client),
      _accepted(accepted),
      _rules(rules),
      _now(accepted),
      _start(accepted) {}

Connection::~Connection() {
    if (_session) {
        _rules.caps->give(_origin);
        log().information("WebSocket connection closed.");
    }
    ::close(_fd);
}

void Connection::ready(int, Clock::time_point now) {
    _now = now;
    _readAgain = false;
    if (_phase == SILENT) {
        try {
            _tls.reset(new TlsChannel(_rules.tls, _fd));
        } catch (const std::bad_alloc&) {
            finish(false);
            return;
        }
        _phase = HANDSHAKE;
    }
    if (_phase == HANDSHAKE) {
        handshake();
        if (_phase != HEAD) return;
    }
    flush();
    if (wantsToRead()) readSome();
    flush();
}

void Connection::handshake() {
    _handshakeWants = _tls->handshake();
    switch (_handshakeWants) {
        case TlsChannel::DONE:
            _phase = HEAD;
            break;
        case TlsChannel::WANT_READ:
        case TlsChannel::WANT_WRITE:
            break;
        case TlsChannel::ENDED:
        case TlsChannel::FAILED:
            // Not TLS, or gone: nothing can be said to it.
            finish(false);
            break;
    }
}

bool Connection::wantsToRead() const {
    switch (_phase) {
        case HEAD:
        case CLOSE_WAIT:
        case LINGER:
            return true;
        case MESSAGE:
            return _out.size() - _outAt < OUT_BACKLOG;
        default:
            return false;
    }
}

int Connection::interest() const {
    switch (_phase) {
        case SILENT:
            return Platform::Poller::READ;
        case HANDSHAKE:
            return _handshakeWants == TlsChannel::WANT_WRITE ? Platform::Poller::WRITE
                                                             : Platform::Poller::READ;
        case WORKING:
        case DONE:
            return 0;
        default:
            break;
    }
    int wanted = 0;
    if (_outAt < _out.size())
        wanted |= _writeWants == TlsChannel::WANT_READ ? Platform::Poller::READ : Platform::Poller::WRITE;
    if (wantsToRead())
        wanted |= _readWants == TlsChannel::WANT_WRITE ? Platform::Poller::WRITE : Platform::Poller::READ;
    return wanted;
}

Connection::Clock::time_point Connection::deadline() const {
    const BoundedHTTPServer::Limits& limits = _rules.limits;
    switch (_phase) {
        case SILENT:
        case HANDSHAKE:
        case HEAD:
            return _start + span(_keptAlive ? _rules.keepAlive : headLimit(limits));
        case MESSAGE:
            return _start + span(limits.request);
        case SENDING:
            return _sendStart + span(answerLimit(limits));
        case CLOSE_WAIT:
        case LINGER:
            return _closeStart + span(limits.closeWait);
        case WORKING:
        case DONE:
            break;
    }
    return Clock::time_point::max();
}

std::string Connection::missed() const {
    const BoundedHTTPServer::Limits& limits = _rules.limits;
    switch (_phase) {
        case SILENT:
        case HANDSHAKE:
        case HEAD:
            // A kept-alive connection that brings no further request has
            // simply ended.
            return _keptAlive ? std::string() : "no request within " + seconds(headLimit(limits));
        case MESSAGE:
            return "request not complete within " + seconds(limits.request);
        case SENDING:
            return "answer not read within " + seconds(answerLimit(limits));
        default:
            return std::string();
    }
}

void Connection::expire(Clock::time_point now) {
    _now = now;
    const std::string why = missed();
    if (why.empty()) {
        finish(true);
        return;
    }
    // Said before it happens, so that whoever sees the connection end finds
    // the reason in the log already.
    log().warning("Connection from " + _client + " closed: " + why);
    abort();
}

void Connection::abort() {
    // No further TLS byte to a client that keeps the service waiting, and
    // nothing left for the kernel to keep trying to send it: the close
    // resets the connection, and what the client did not read is dropped.
    const struct linger reset { 1, 0 };
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(_fd, SHUT_RDWR);
    _phase = DONE;
}

void Connection::readSome() {
    if (_phase == LINGER) {
        linger();
        return;
    }
    const size_t most = _phase == HEAD ? MAX_HEAD + 1 - std::min(_in.size(), MAX_HEAD) : READ_BURST;
    _readWants = _tls->read(_in, most);
    if (_readWants == TlsChannel::DONE) _readAgain = true;
    switch (_phase) {
        case HEAD:
            onHeadBytes(_readWants);
            break;
        case MESSAGE: {
            if (_readWants == TlsChannel::FAILED) {
                finish(false);
                return;
            }
            std::string bytes;
            bytes.swap(_in);
            onMessageBytes(std::move(bytes), _readWants == TlsChannel::ENDED  ? MessageReader::END
                                             : _readWants == TlsChannel::DONE ? MessageReader::MORE_WAITING
                                                                              : MessageReader::WAIT);
            break;
        }
        case CLOSE_WAIT:
            onCloseWaitBytes(_readWants);
            break;
        default:
            break;
    }
}

void Connection::linger() {
    // The answer and the TLS close are out; what the client still sends is
    // read and dropped (closing with it unread would reset the connection,
    // and the client could lose the answer).
    char sink[16384];
    size_t taken = 0;
    for (;;) {
        const ssize_t n = ::recv(_fd, sink, sizeof sink, 0);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            if (taken >= READ_BURST) {
                _readAgain = true;
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0 && errno == EINTR) continue;
        finish(false);
        return;
    }
}

void Connection::onHeadBytes(TlsChannel::Status status) {
    if (status == TlsChannel::FAILED) {
        finish(false);
        return;
    }
    const size_t end = headEnd(_in);
    if (end == std::string::npos) {
        if (_in.size() > MAX_HEAD)
            send(HttpAnswer::error(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST), AFTER_LINGER);
        else if (status == TlsChannel::ENDED)
            finish(true);
        return;
    }
    const std::string head = _in.substr(0, end);
    _in.erase(0, end);
    onRequestHead(head, status);
}

void Connection::onRequestHead(const std::string& head, TlsChannel::Status status) {
    auto request = std::make_shared<Poco::Net::HTTPRequest>();
    try {
        std::istringstream in(head);
        request->read(in);
    } catch (const Poco::Net::NoMessageException&) {
        finish(true);
        return;
    } catch (const Poco::Exception&) {
        send(HttpAnswer::error(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST), AFTER_LINGER);
        return;
    }
    _keptAlive = false;
    RequestRouter::trace(log(), *request, _client);
    if (!RequestRouter::wantsWebSocket(*request)) {
        _job.reset(new Job);
        _job->page = request;
        _job->client = _client;
        _phase = WORKING;
        return;
    }

    WebSocketRequestHandler::Handshake handshake;
    try {
        handshake = WebSocketRequestHandler::handshake(*request, _client, *_rules.caps, log());
    } catch (const Poco::Exception&) {
        // The request cannot be served (no "Host"): as the HTTP layer
        // answers a handler that gave up.
        send(HttpAnswer::error(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR), AFTER_LINGER);
        return;
    }
    if (!handshake.session) {
        // Bytes of a body would be taken for the next request head.
        const bool keepAlive = handshake.keepAlive && !hasBody(*request) && status != TlsChannel::ENDED;
        send(handshake.response, keepAlive ? AFTER_KEEP_ALIVE : AFTER_LINGER);
        return;
    }
    _session = true;
    _origin = handshake.origin;
    _uri = request->getURI();
    _out += handshake.response;
    _phase = MESSAGE;
    _reader.reset(new MessageReader(_rules.log, MessageReader::REQUEST));
    // Frames may have come with the head.
    std::string rest;
    rest.swap(_in);
    onMessageBytes(std::move(rest), status == TlsChannel::ENDED  ? MessageReader::END
                                    : status == TlsChannel::DONE ? MessageReader::MORE_WAITING
                                                                 : MessageReader::WAIT);
}

void Connection::onMessageBytes(std::string bytes, MessageReader::Next next) {
    MessageReader::Outcome out = _reader->take(bytes.data(), bytes.size(), next);
    bytes.clear();
    for (const std::string& ping : out.pongs) _out += ServerFrame::pong(ping);
    switch (out.kind) {
        case MessageReader::Outcome::MORE:
            return;
        case MessageReader::Outcome::MESSAGE:
            _reader.reset();
            _peerClosed = out.peerClosed;
            if (out.message.empty()) {
                // No request, no answer: the session just ends.
                send(ServerFrame::close(WebSocketRequestHandler::NORMAL_CLOSE),
                     _peerClosed ? AFTER_DONE : AFTER_CLOSE_WAIT);
                return;
            }
            _job.reset(new Job);
            _job->client = _client;
            _job->uri = _uri;
            _job->message.swap(out.message);
            _job->origin = _origin;
            _phase = WORKING;
            return;
        case MessageReader::Outcome::REFUSED:
            _reader.reset();
            log().error(out.why);
            send(ServerFrame::close(out.status), AFTER_LINGER);
            return;
        case MessageReader::Outcome::CLOSED:
            // The page said goodbye first: the close frame answers it.
            _reader.reset();
            send(ServerFrame::close(WebSocketRequestHandler::NORMAL_CLOSE), AFTER_DONE);
            return;
        case MessageReader::Outcome::ENDED:
            // Gone without a word: nothing more to say to it (what is
            // written already, the handshake's answer, still goes out).
            _reader.reset();
            send(std::string(), AFTER_DONE);
            return;
    }
}

void Connection::onCloseWaitBytes(TlsChannel::Status status) {
    if (status == TlsChannel::FAILED) {
        finish(false);
        return;
    }
    const MessageReader::Outcome out = _reader->take(
        _in.data(), _in.size(), status == TlsChannel::ENDED ? MessageReader::END : MessageReader::WAIT);
    _in.clear();
    // The page's close frame, or its end: the close handshake is done.
    if (out.kind != MessageReader::Outcome::MORE) finish(true);
}

void Connection::answered(std::string bytes, int closeStatus, Clock::time_point now) {
    _now = now;
    _sendStart = now;
    if (!_session) {
        // The status page closes its connection after the answer; a request
        // that gets none just ends.
        if (bytes.empty()) {
            finish(true);
            return;
        }
        send(bytes, AFTER_LINGER);
    } else if (closeStatus != WebSocketRequestHandler::NORMAL_CLOSE) {
        send(bytes, AFTER_LINGER);
    } else {
        send(bytes, _peerClosed ? AFTER_DONE : AFTER_CLOSE_WAIT);
    }
    flush();
}

void Connection::send(const std::string& bytes, After after) {
    _phase = SENDING;
    _sendStart = _now;
    _after = after;
    _out += bytes;
}

void Connection::flush() {
    while (_outAt < _out.size()) {
        if (_phase == DONE) return;
        size_t written = 0;
        const TlsChannel::Status status = _tls->write(_out.data() + _outAt, _out.size() - _outAt, written);
        if (status == TlsChannel::DONE) {
            _outAt += written;
            continue;
        }
        if (status == TlsChannel::WANT_READ || status == TlsChannel::WANT_WRITE) {
            _writeWants = status;
            return;
        }
        // The client has gone: what is left cannot reach it.
        finish(false);
        return;
    }
    // All out: an answer of megabytes is not kept for the rest of the connection.
    std::string().swap(_out);
    _outAt = 0;
    if (_phase == SENDING) afterSending();
}

void Connection::afterSending() {
    switch (_after) {
        case AFTER_CLOSE_WAIT:
            _phase = CLOSE_WAIT;
            _closeStart = _now;
            _reader.reset(new MessageReader(nullptr, MessageReader::CLOSE_WAIT));
            break;
        case AFTER_LINGER:
            _tls->closeNotify();
            ::shutdown(_fd, SHUT_WR);
            _phase = LINGER;
            _closeStart = _now;
            break;
        case AFTER_KEEP_ALIVE:
            _phase = HEAD;
            _keptAlive = true;
            _start = _now;
            // A request that came right behind the last is taken now.
            if (!_in.empty()) onHeadBytes(TlsChannel::WANT_READ);
            break;
        case AFTER_DONE:
            finish(true);
            break;
    }
}

void Connection::finish(bool polite) {
    if (_phase == DONE) return;
    if (polite && _tls) _tls->closeNotify();
    _phase = DONE;
}
