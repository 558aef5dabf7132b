#include "server/WebSocketRequestHandler.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>

#include <sstream>

#include "base/MemoryRelease.h"
#include "base/Message.h"
#include "pki/PasswordGuard.h"
#include "server/HttpAnswer.h"
#include "server/OriginPolicy.h"
#include "server/RequestShape.h"
#include "server/ServerFrame.h"
#include "server/SessionCaps.h"
#include "server/TraceText.h"
#include "services/Dispatch.h"

using Poco::Net::HTTPResponse;

namespace {

// The Sec-WebSocket-Accept value for a key (RFC 6455, 4.2.2).
std::string acceptValue(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    std::ostringstream out;
    Poco::Base64Encoder base64(out);
    base64.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    base64.close();
    return out.str();
}

// What is wrong with a handshake request, or nullptr.
const char* brokenHandshake(const Poco::Net::HTTPRequest& request, bool& versionUnsupported) {
    versionUnsupported = false;
    if (!request.hasToken("Connection", "upgrade") ||
        Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
        return "No WebSocket handshake";
    const std::string version = request.get("Sec-WebSocket-Version", "");
    if (version.empty()) return "Missing Sec-WebSocket-Version in handshake request";
    if (version != "13") {
        versionUnsupported = true;
        return "Unsupported WebSocket version requested";
    }
    if (Poco::trim(request.get("Sec-WebSocket-Key", "")).empty())
        return "Missing Sec-WebSocket-Key in handshake request";
    return nullptr;
}

std::string refusal(const Poco::Net::HTTPRequest& request, HTTPResponse::HTTPStatus status) {
    HTTPResponse response;
    HttpAnswer::start(request, response, false);
    response.setStatusAndReason(status);
    response.setContentLength(0);
    return HttpAnswer::text(response);
}

}  // namespace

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

WebSocketRequestHandler::Handshake WebSocketRequestHandler::handshake(const Poco::Net::HTTPRequest& request,
                                                                      const std::string& client,
                                                                      SessionCaps& caps, Poco::Logger& log) {
    Handshake out;
    const std::string& uri = request.getURI();
    log.information(std::string(71, '='));
    // An upgrade request without "Host" ends here: no session.
    const std::string host = request.get("Host");
    log.information("HOST=" + host);
    log.information("PARSE PARAMETER=" + TraceText::uri(uri));
    log.information(std::string(71, '-'));

    if (!admitAddress(client)) {
        log.information(
            Message::format("Illegal WebSocket connection %s : %s, Reject", host.c_str(), client.c_str()));
        out.response = refusal(request, HTTPResponse::HTTP_NOT_FOUND);
        return out;
    }
    // Every page in the user's browser connects from 127.0.0.1; only the
    // Origin tells a page of this machine from any site the user visits.
    std::string origin;
    if (!admitOrigin(request, origin)) {
        const std::string shown = TraceText::printable(origin);
        log.warning(
            Message::format("Illegal WebSocket origin %s : %s, Reject", shown.c_str(), client.c_str()));
        Message::info("Refused a web page of %s (not in WebSocketServer.allowedOrigins)", shown.c_str());
        out.response = refusal(request, HTTPResponse::HTTP_FORBIDDEN);
        return out;
    }

    HTTPResponse response;
    bool versionUnsupported = false;
    if (const char* broken = brokenHandshake(request, versionUnsupported)) {
        log.error(broken);
        // The answer of a handshake that is no handshake leaves the
        // connection to the client, as any other HTTP answer does.
        HttpAnswer::start(request, response, true);
        if (versionUnsupported) response.set("Sec-WebSocket-Version", "13");
        response.setStatusAndReason(HTTPResponse::HTTP_BAD_REQUEST);
        response.setContentLength(0);
        out.response = HttpAnswer::text(response);
        out.keepAlive = response.getKeepAlive();
        return out;
    }

    // Wrong key file passwords count against the page that sent them (or
    // against local programs together), and so do its sessions; scheme and
    // host are compared without case, so they are counted so.
    const std::string requester = Poco::toLower(request.get("Origin", std::string()));
    std::string full;
    if (!caps.take(requester, full)) {
        log.warning("Connection from " + client + " refused: " + TraceText::printable(full));
        out.response = refusal(request, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        return out;
    }
    HttpAnswer::start(request, response, true);
    response.setStatusAndReason(HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
    response.set("Upgrade", "websocket");
    response.set("Connection", "Upgrade");
    response.set("Sec-WebSocket-Accept", acceptValue(Poco::trim(request.get("Sec-WebSocket-Key"))));
    out.session = true;
    out.origin = requester;
    out.response = HttpAnswer::text(response);
    log.information("WebSocket connection established. " + request.getVersion());
    log.information("DO service : " + TraceText::uri(uri));
    return out;
}

WebSocketRequestHandler::Answer WebSocketRequestHandler::serve(ServiceContext& context,
                                                               const std::string& uri,
                                                               const std::string& message,
                                                               const std::string& origin, Poco::Logger& log) {
    Answer out;
    // Outlives the work below: what a burst of large requests and answers
    // took is given back once they are all served.
    MemoryRelease::Busy busy;
    // Refused before the parser builds anything of it.
    const RequestShape::Verdict shape = RequestShape::check(message);
    if (shape != RequestShape::FITS) {
        log.error(RequestShape::describe(shape));
        out.closeStatus = MessageReader::TOO_BIG;
        out.bytes = ServerFrame::close(out.closeStatus);
        return out;
    }
    // A guessing page slows down only itself.
    Dispatched answer = dispatch(context, uri, message, origin, log);
    MemoryRelease::noteMessage(message.size());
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
            out.bytes = ServerFrame::close(NORMAL_CLOSE);
            return out;
    }
    out.bytes = ServerFrame::text(answer.frame);
    answer.frame.clear();
    answer.frame.shrink_to_fit();
    out.bytes += ServerFrame::close(NORMAL_CLOSE);
    return out;
}
