#include "server/WebSocketRequestHandler.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/String.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include "base/MemoryRelease.h"
#include "base/Message.h"
#include "pki/PasswordGuard.h"
#include "server/ConnectionWatchdog.h"
#include "server/OriginPolicy.h"
#include "server/RequestShape.h"
#include "server/TraceText.h"
#include "services/Dispatch.h"

using Poco::Net::HTTPResponse;
using Poco::Net::WebSocket;

namespace {

// Reads one frame as WebSocket::receiveFrame does, and tells whether the page
// masked it. The frame layer unmasks what is masked and passes the rest on
// as it came, so only the frame's header knows; its readers are protected
// members, reached here through a class derived for that alone (never made).
class MaskedFrameReader : public Poco::Net::WebSocketImpl {
public:
    static int receive(WebSocket& ws, char* buffer, int length, int& flags, bool& masked) {
        auto* impl = static_cast<Poco::Net::WebSocketImpl*>(ws.impl());
        char mask[4] = {0, 0, 0, 0};
        // Left as it is when no header came (the connection ended).
        bool useMask = true;
        const int payload = (impl->*(&MaskedFrameReader::receiveHeader))(mask, useMask);
        flags = impl->frameFlags();
        masked = useMask;
        if (payload <= 0) return payload;
        if (payload > length)
            throw Poco::Net::WebSocketException(
                "Insufficient buffer for payload size " + std::to_string(payload),
                WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        // Read even when unmasked: the page gets its close frame on a
        // connection with nothing of it left unread.
        return (impl->*(&MaskedFrameReader::receivePayload))(buffer, payload, mask, useMask);
    }
};

}  // namespace

WebSocketRequestHandler::WebSocketRequestHandler(Poco::Logger& log) : _log(log) {}

bool WebSocketRequestHandler::admitAddress(const std::string& clientAddress) {
    return clientAddress.compare(0, 9, "127.0.0.1") == 0;
}

bool WebSocketRequestHandler::admitOrigin(const Poco::Net::HTTPRequest& request, std::string& refused) {
    const std::shared_ptr<const OriginPolicy> policy = OriginPolicy::current();
    // Every Origin header counts: a second one must not slip past the first.
    for (const auto& header : request) {
        if (Poco::icompare(header.first, "Origin") != 0) continue;
        if (!policy->allows(header.second)) {
            refused = header.second;
            return false;
        }
    }
    return true;
}

void WebSocketRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response) {
    const std::string uri = request.getURI();
    _log.information(std::string(71, '='));
    // An upgrade request without "Host" ends here: no session.
    const std::string host = request.get("Host");
    _log.information("HOST=" + host);
    _log.information("PARSE PARAMETER=" + TraceText::uri(uri));
    _log.information(std::string(71, '-'));

    const std::string client = request.clientAddress().toString();
    if (!admitAddress(client)) {
        _log.information(
            Message::format("Illegal WebSocket connection %s : %s, Reject", host.c_str(), client.c_str()));
        response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        return;
    }
    // Every page in the user's browser connects from 127.0.0.1; only the
    // Origin tells a page of this machine from any site the user visits.
    std::string origin;
    if (!admitOrigin(request, origin)) {
        const std::string shown = TraceText::printable(origin);
        _log.warning(
            Message::format("Illegal WebSocket origin %s : %s, Reject", shown.c_str(), client.c_str()));
        Message::info("Refused a web page of %s (not in WebSocketServer.allowedOrigins)", shown.c_str());
        response.setStatusAndReason(HTTPResponse::HTTP_FORBIDDEN);
        response.setContentLength(0);
        response.setKeepAlive(false);
        response.send();
        return;
    }

    // Wrong key file passwords count against the page that sent them (or
    // against local programs together): a guessing page slows only itself.
    // Scheme and host are compared without case, so they are counted so.
    PasswordGuard::Requester requester(Poco::toLower(request.get("Origin", std::string())));
    try {
        WebSocket ws(request, response);
        _log.information("WebSocket connection established. " + request.getVersion());
        doService(_log, ws, response, uri);
        closeSession(ws);
        _log.information("WebSocket connection closed.");
    } catch (Poco::Net::WebSocketException& e) {
        _log.error(e.displayText());
        switch (e.code()) {
            case WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION:
                response.set("Sec-WebSocket-Version", WebSocket::WEBSOCKET_VERSION);
                // fall through
            case WebSocket::WS_ERR_NO_HANDSHAKE:
            case WebSocket::WS_ERR_HANDSHAKE_NO_VERSION:
            case WebSocket::WS_ERR_HANDSHAKE_NO_KEY:
                response.setStatusAndReason(HTTPResponse::HTTP_BAD_REQUEST);
                response.setContentLength(0);
                response.send();
                break;
            default:
                break;  // the connection just ends
        }
    }
}

int WebSocketRequestHandler::waitingBytes(WebSocket& ws) {
    // Over TLS the socket's own count misses records already decrypted, and
    // available() misses records still on the socket: the sum is what a read
    // gets without waiting.
    int decoded = ws.available();
    int onSocket = 0;
    if (::ioctl(ws.impl()->sockfd(), FIONREAD, &onSocket) != 0) onSocket = 0;
    return std::max(decoded, 0) + std::max(onSocket, 0);
}

bool WebSocketRequestHandler::doService(Poco::Logger& log, WebSocket& ws, Poco::Net::HTTPServerResponse&,
                                        const std::string& uri) {
    log.information("DO service : " + TraceText::uri(uri));
    // Outlives the answer below: what a burst of large answers took is given
    // back once they are all sent.
    MemoryRelease::Busy busy;
    Message::err.clear();
    const bool read = readRequest(log, ws);
    // The message is in (or will not come): the service may take as long as
    // its work needs.
    ConnectionWatchdog::unlimited();
    if (!read || requestText.empty()) return true;
    // Refused before the parser builds anything of it.
    const RequestShape::Verdict shape = RequestShape::check(requestText);
    if (shape != RequestShape::FITS) {
        refuseMessage(log, ws, WebSocket::WS_PAYLOAD_TOO_BIG, RequestShape::describe(shape));
        return true;
    }
    Dispatched answer = dispatch(uri, requestText, log);
    MemoryRelease::noteMessage(requestText.size());
    MemoryRelease::noteMessage(answer.frame.size());
    switch (answer.kind) {
        case Dispatched::ANSWERED:
            log.information("return finished");
            // The result carries the user's data: the trace keeps its shape only.
            log.information(TraceText::result(answer.reply.data, answer.reply.code,
                                              answer.reply.messages.size(), answer.reply.success,
                                              answer.transaction));
            break;
        case Dispatched::UNKNOWN_PATH:
            log.information("Service not implemented:" + TraceText::uri(uri));
            break;
        case Dispatched::NO_RESULT:
            // No result; the session ends with its close frame like any other.
            // What the parser said may quote the message: not traced.
            log.error("The message is no request: no result");
            return true;
    }
    ws.sendFrame(answer.frame.data(), static_cast<int>(answer.frame.size()), WebSocket::FRAME_TEXT);
    return true;
}

bool WebSocketRequestHandler::peerFinished(WebSocket& ws) {
    if (waitingBytes(ws) > 0) return false;
    pollfd poll{};
    poll.fd = ws.impl()->sockfd();
    poll.events = POLLIN | POLLRDHUP;
    if (::poll(&poll, 1, 0) < 0) return true;
    return (poll.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool WebSocketRequestHandler::refuseMessage(Poco::Logger& log, WebSocket& ws, int status,
                                            const std::string& why) {
    log.error(why);
    requestText.clear();
    if (!_closeSent && !_peerDone) {
        _closeSent = true;
        try {
            ws.shutdown(static_cast<Poco::UInt16>(status));
        } catch (const Poco::Exception&) {
            // the page is gone already
        }
    }
    return false;
}

bool WebSocketRequestHandler::readRequest(Poco::Logger& log, WebSocket& ws) {
    requestText.clear();
    // A read that the frame layer ends with an exception (a broken frame
    // after a whole message, a connection gone mid-frame) leaves no text
    // behind that could pass for a request.
    struct DiscardUnlessRead {
        std::string& text;
        bool read = false;
        ~DiscardUnlessRead() {
            if (!read) text.clear();
        }
    } discard{requestText};
    frameFlags = 1;
    ws.setMaxPayloadSize(FIRST_FRAME_SIZE);
    std::vector<char> frame(FIRST_FRAME_SIZE);
    size_t wholeLength = 0;  // the messages that came whole
    bool whole = false;      // at least one message came whole
    bool inMessage = false;  // a message has begun and its final fragment has not come
    bool first = true;
    int emptyFragments = 0;  // empty middle fragments in a row
    for (;;) {
        // Beyond the first whole message, only what has already arrived is
        // joined to it: a page that sent two frames at once meant one request.
        if (whole && !inMessage && waitingBytes(ws) < 1) break;
        int length = 0;
        bool masked = true;
        try {
            length = MaskedFrameReader::receive(ws, frame.data(), FIRST_FRAME_SIZE, frameFlags, masked);
        } catch (const Poco::Net::WebSocketException& e) {
            if (e.code() != WebSocket::WS_ERR_PAYLOAD_TOO_BIG) throw;
            return refuseMessage(log, ws, WebSocket::WS_PAYLOAD_TOO_BIG, e.displayText());
        }
        // Masking keeps a page from steering the bytes a proxy on the way
        // sees (RFC 6455, 5.1); a client that does not mask speaks another protocol.
        if (!masked)
            return refuseMessage(log, ws, WebSocket::WS_PROTOCOL_ERROR, "Unmasked frame from the client");
        if (first) {
            log.information(Message::format("receiveBytes size=%d,flag=%x", length, frameFlags));
            first = false;
        } else {
            log.information(Message::format("Frame received flag=[%d]", frameFlags));
            log.information(Message::format("Frame received length=[%d]", length));
        }
        // The frame layer reports an ended connection as an empty frame
        // without flags, which is also what an empty middle fragment looks
        // like; only inside a message can it be the latter, and no page sends
        // a run of them (a TLS close with the socket left open reads the same
        // way, again and again).
        if (length == 0 && frameFlags == 0) {
            if (!inMessage || peerFinished(ws)) {
                _peerDone = true;
                break;
            }
            if (++emptyFragments > MAX_EMPTY_FRAGMENTS)
                return refuseMessage(log, ws, WebSocket::WS_POLICY_VIOLATION, "Too many empty fragments");
        } else {
            emptyFragments = 0;
        }
        const int opcode = frameFlags & WebSocket::FRAME_OP_BITMASK;
        const bool fin = (frameFlags & WebSocket::FRAME_FLAG_FIN) != 0;
        if (frameFlags &
            (WebSocket::FRAME_FLAG_RSV1 | WebSocket::FRAME_FLAG_RSV2 | WebSocket::FRAME_FLAG_RSV3))
            return refuseMessage(log, ws, WebSocket::WS_PROTOCOL_ERROR, "Reserved frame bits set");
        if (opcode >= WebSocket::FRAME_OP_CLOSE) {
            if (opcode > WebSocket::FRAME_OP_PONG || !fin || length > 125)
                return refuseMessage(log, ws, WebSocket::WS_PROTOCOL_ERROR, "Malformed control frame");
            if (opcode == WebSocket::FRAME_OP_PING) {
                ws.sendFrame(frame.data(), length, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_PONG);
                continue;
            }
            if (opcode == WebSocket::FRAME_OP_PONG) continue;
            _peerDone = true;  // a close frame: the page says no more
            break;
        }
        if (opcode > WebSocket::FRAME_OP_BINARY)
            return refuseMessage(log, ws, WebSocket::WS_PROTOCOL_ERROR, "Unknown frame opcode");
        if ((opcode == WebSocket::FRAME_OP_CONT) != inMessage)
            return refuseMessage(
                log, ws, WebSocket::WS_PROTOCOL_ERROR,
                inMessage ? "New message inside a fragmented one" : "Continuation frame without a message");
        if (requestText.size() + static_cast<size_t>(length) > static_cast<size_t>(MAX_MESSAGE_SIZE))
            return refuseMessage(log, ws, WebSocket::WS_PAYLOAD_TOO_BIG,
                                 Message::format("Request message larger than %d bytes", MAX_MESSAGE_SIZE));
        // Grown by doubling, but never past the bound: a message at the bound
        // holds 1 MiB, not the 1.6 MiB that doubling from one frame reaches.
        const size_t needed = requestText.size() + static_cast<size_t>(length);
        if (needed > requestText.capacity())
            requestText.reserve(std::min(std::max(needed, requestText.capacity() * 2),
                                         static_cast<size_t>(MAX_MESSAGE_SIZE)));
        requestText.append(frame.data(), static_cast<size_t>(length));
        inMessage = !fin;
        if (fin) {
            whole = true;
            wholeLength = requestText.size();
        }
    }
    // A message cut off by the end of the connection is no request.
    requestText.resize(wholeLength);
    discard.read = whole;
    return whole;
}

void WebSocketRequestHandler::closeSession(WebSocket& ws) {
    try {
        if (!_closeSent) {
            _closeSent = true;
            ws.shutdown(WebSocket::WS_NORMAL_CLOSE);
            if (!_peerDone) {
                // The page answers with its own close frame; ending the
                // connection after it is what makes a clean close for the
                // page. One that does not answer is not waited for long.
                const Poco::Timespan wait(CLOSE_WAIT_SECONDS, 0);
                ConnectionWatchdog::limit(wait, std::string());
                ws.setReceiveTimeout(wait);
                std::vector<char> frame(4096);
                for (int frames = 0; frames < 16; ++frames) {
                    int flags = 0;
                    const int length = ws.receiveFrame(frame.data(), static_cast<int>(frame.size()), flags);
                    if ((length == 0 && flags == 0) ||
                        (flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE)
                        break;
                }
            }
        }
    } catch (const Poco::Exception&) {
        // The page went away first, or sent more than a close: nothing more to say.
    }
    ws.close();
}
