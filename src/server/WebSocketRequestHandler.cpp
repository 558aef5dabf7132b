#include "server/WebSocketRequestHandler.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/String.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <typeinfo>

#include "base/Message.h"
#include "base/V49Util.h"
#include "pki/PasswordGuard.h"
#include "server/ConnectionWatchdog.h"
#include "server/OriginPolicy.h"
#include "server/RequestShape.h"
#include "server/TraceText.h"

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::WebSocket;

namespace {

// The path table, from the service list.
struct Route {
    const char* path;
    WebSocketRequestHandler::Service service;
    bool WebSocketRequestHandler::*flag;
};

#define ZAV_ROUTE(path, member) {path, &WebSocketRequestHandler::member, nullptr},
#define ZAV_FLAGGED_ROUTE(path, member, flag) \
    {path, &WebSocketRequestHandler::member, &WebSocketRequestHandler::flag},
const Route ROUTES[] = {ZAV_SERVICES(ZAV_ROUTE, ZAV_FLAGGED_ROUTE)};
#undef ZAV_ROUTE
#undef ZAV_FLAGGED_ROUTE

void writeObject(const Object& object, std::string& out) {
    std::vector<Object::ConstIterator> members;
    for (Object::ConstIterator it = object.begin(); it != object.end(); ++it) members.push_back(it);
    // std::string compares bytes as unsigned char: plain byte order.
    std::sort(
        members.begin(), members.end(),
        [](const Object::ConstIterator& a, const Object::ConstIterator& b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto& member : members) {
        if (!first) out.push_back(',');
        first = false;
        WebSocketRequestHandler::writeJsonString(member->first, out);
        out.push_back(':');
        WebSocketRequestHandler::writeJson(member->second, out);
    }
    out.push_back('}');
}

template <typename Container>
void writeArray(const Container& values, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& value : values) {
        if (!first) out.push_back(',');
        first = false;
        WebSocketRequestHandler::writeJson(value, out);
    }
    out.push_back(']');
}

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

void writeDouble(double value, std::string& out) {
    if (value != value || value > 1.7976931348623157e308 || value < -1.7976931348623157e308) {
        out.append("null");  // JSON has no NaN or infinity
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    out.append(text);
}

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
    parseRequest(requestText);
    serviceAdaptor(log, ws, uri);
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

bool WebSocketRequestHandler::parseRequest(const std::string& message) {
    slot = -1;
    remoteIndex = -1;
    for (std::string* field : {&slotName, &type, &data, &sign, &pin, &newPin, &algo, &ciph, &remoteDn, &refId,
                               &sigId, &authCert, &confCert})
        field->clear();
    messages.clear();
    errorCode.clear();
    success = true;
    detached = false;
    smime = false;

    Poco::JSON::Parser parser;
    Var parsed = parser.parse(message);
    if (parsed.type() != typeid(Object::Ptr) || parsed.extract<Object::Ptr>().isNull())
        throw Poco::JSON::JSONException("the request is not a JSON object");
    Object::Ptr request = parsed.extract<Object::Ptr>();

    auto text = [&request](const char* key, std::string& field) {
        const Var& value = request->get(key);
        if (value.type() == typeid(std::string)) field = value.extract<std::string>();
    };

    text("type", type);

    const Var& slotValue = request->get("slot");
    if (slotValue.type() == typeid(bool)) {
        slot = slotValue.extract<bool>() ? 1 : 0;
    } else if (slotValue.type() == typeid(std::string)) {
        const std::string& slotText = slotValue.extract<std::string>();
        if (type == "2" && !slotText.empty() && slotText[0] >= '0' && slotText[0] <= '9') {
            // A reader number too long for an int names no reader: slot stays -1.
            long long number = 0;
            for (char c : slotText) {
                if (c < '0' || c > '9') break;
                number = number * 10 + (c - '0');
                if (number > INT_MAX) {
                    number = -1;
                    break;
                }
            }
            slot = static_cast<int>(number);
        } else {
            slotName = slotText;
        }
    } else if (!slotValue.isEmpty() && slotValue.isNumeric()) {
        slot = slotValue.convert<int>();  // RangeException outside the int range
    }

    text("data", data);
    text("pin", pin);
    text("newPin", newPin);
    text("sign", sign);
    text("algo", algo);
    text("ciph", ciph);
    text("authCert", authCert);
    text("confCert", confCert);
    text("remoteDn", remoteDn);
    text("refId", refId);
    text("sigId", sigId);
    return true;
}

bool WebSocketRequestHandler::serviceAdaptor(Poco::Logger& log, WebSocket& ws, const std::string& uri) {
    for (const Route& route : ROUTES) {
        if (uri != route.path) continue;
        if (route.flag) this->*route.flag = true;
        (this->*route.service)(log, ws);
        return true;
    }
    std::string answer = "Service not implemented:" + uri;
    log.information("Service not implemented:" + TraceText::uri(uri));
    // A text frame must be UTF-8, and the URI may hold any bytes.
    std::string frame = V49Util::validUtf8(answer);
    ws.sendFrame(frame.data(), static_cast<int>(frame.size()), WebSocket::FRAME_TEXT);
    return true;
}

void WebSocketRequestHandler::copyErrorList() {
    messages.insert(messages.end(), Message::err.begin(), Message::err.end());
}

std::string WebSocketRequestHandler::localTimeText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 3600, (offset % 3600) / 60);
    return text;
}

std::string WebSocketRequestHandler::localTimeNow() { return localTimeText(std::time(nullptr)); }

void WebSocketRequestHandler::writeJsonString(const std::string& text, std::string& out) {
    out.push_back('"');
    V49Util::jsonEscape(text, out, true);
    out.push_back('"');
}

void WebSocketRequestHandler::writeJson(const Var& value, std::string& out) {
    if (value.isEmpty()) {
        out.append("null");
        return;
    }
    const std::type_info& type = value.type();
    if (type == typeid(Object::Ptr)) {
        const Object::Ptr& object = value.extract<Object::Ptr>();
        if (object.isNull())
            out.append("null");
        else
            writeObject(*object, out);
    } else if (type == typeid(Object)) {
        writeObject(value.extract<Object>(), out);
    } else if (type == typeid(Array::Ptr)) {
        const Array::Ptr& array = value.extract<Array::Ptr>();
        if (array.isNull())
            out.append("null");
        else
            writeArray(*array, out);
    } else if (type == typeid(Array)) {
        writeArray(value.extract<Array>(), out);
    } else if (type == typeid(bool)) {
        out.append(value.extract<bool>() ? "true" : "false");
    } else if (type == typeid(std::string)) {
        writeJsonString(value.extract<std::string>(), out);
    } else if (value.isInteger()) {
        out.append(value.isSigned() ? std::to_string(value.convert<Poco::Int64>())
                                    : std::to_string(value.convert<Poco::UInt64>()));
    } else if (value.isNumeric()) {
        writeDouble(value.convert<double>(), out);
    } else if (type == typeid(Poco::Dynamic::Struct<std::string>)) {
        Object object;
        for (const auto& member : value.extract<Poco::Dynamic::Struct<std::string>>())
            object.set(member.first, member.second);
        writeObject(object, out);
    } else if (type == typeid(std::vector<Var>)) {
        writeArray(value.extract<std::vector<Var>>(), out);
    } else {
        writeJsonString(value.convert<std::string>(), out);
    }
}

std::string WebSocketRequestHandler::messagesText(const std::vector<std::string>& list) {
    std::string text = "[ ";
    bool first = true;
    for (const std::string& message : list) {
        if (!first) text.append(", ");
        first = false;
        text.push_back('"');
        V49Util::jsonEscape(message, text);
        text.push_back('"');
    }
    text.append(" ]");
    return text;
}

std::string WebSocketRequestHandler::resultText(const Object::Ptr& resultData,
                                                const std::string& transaction) {
    if (!errorCode.empty()) success = false;
    for (std::string& message : messages) message = V49Util::cp950ToUtf8(message);

    std::string out = "{";
    auto member = [&out](const char* name) {
        if (out.size() > 1) out.push_back(',');
        writeJsonString(name, out);
        out.push_back(':');
    };
    if (!resultData.isNull() && resultData->size() > 0) {
        member("data");
        writeObject(*resultData, out);
    }
    if (!errorCode.empty()) {
        member("error");
        writeJsonString(errorCode, out);
    }
    if (!messages.empty()) {
        member("messages");
        writeJsonString(messagesText(messages), out);
    }
    member("success");
    out.append(success ? "true" : "false");
    member("transaction");
    writeJsonString(transaction, out);
    out.push_back('}');
    return out;
}

bool WebSocketRequestHandler::sendResult(Poco::Logger& log, WebSocket& ws, const Object::Ptr& resultData) {
    const std::string transaction = localTimeNow();
    std::string text = resultText(resultData, transaction);
    log.information("return finished");
    // The result carries the user's data: the trace keeps its shape only.
    log.information(TraceText::result(resultData, errorCode, messages.size(), success, transaction));
    ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
    return success;
}
