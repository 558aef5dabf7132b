#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>

#include <string>

#include "server/MessageReader.h"

class SessionCaps;
struct ServiceContext;

// The WebSocket sessions of local pages: who may open one, the handshake,
// and the serving of the one request message a session carries. The session
// knows no service: the path and the message text go to `dispatch`, and what
// it answers goes out as one text frame, followed by the close frame.
//
// The server calls `handshake` on the thread that holds the connections
// (it waits for nothing) and `serve` on a worker, once the message is whole.
class WebSocketRequestHandler {
public:
    // The largest payload of one frame of a request message.
    static constexpr int FIRST_FRAME_SIZE = static_cast<int>(MessageReader::MAX_FRAME_SIZE);
    // The largest request message, all its frames joined.
    static constexpr int MAX_MESSAGE_SIZE = static_cast<int>(MessageReader::MAX_MESSAGE_SIZE);
    // Empty middle fragments in a row that a message may have.
    static constexpr int MAX_EMPTY_FRAGMENTS = MessageReader::MAX_EMPTY_FRAGMENTS;
    // How long the session waits for the page's answer to its close frame.
    static constexpr int CLOSE_WAIT_SECONDS = 2;
    // The close status of a session that ends as it should.
    static constexpr int NORMAL_CLOSE = 1000;

    struct Handshake {
        bool session = false;    // the answer is 101: the session begins
        std::string response;    // the HTTP answer to send
        bool keepAlive = false;  // not a session: the connection may carry another request
        std::string origin;  // a session's requester: the page's origin in lower case, empty for a program
    };
    // Admission and handshake of one upgrade request from `client` (address
    // and port): 404 for a client not on 127.0.0.1, 403 for a page whose
    // origin is not allowed, 400 for a broken handshake, 503 when `caps`
    // have no place for one more session of its origin, else 101, with the
    // place taken. Throws Poco::NotFoundException for a request without
    // "Host" (which gets no session).
    static Handshake handshake(const Poco::Net::HTTPRequest& request, const std::string& client,
                               SessionCaps& caps, Poco::Logger& log);

    struct Answer {
        std::string bytes;               // what to send: the answer's frame, if any, then the close frame
        int closeStatus = NORMAL_CLOSE;  // the status of that close frame
    };
    // Serves the request message of a session to `uri` from `origin` with
    // the service's `context`: its shape bounds, the dispatch, the traces.
    static Answer serve(ServiceContext& context, const std::string& uri, const std::string& message,
                        const std::string& origin, Poco::Logger& log);

    // Only clients whose address text starts with "127.0.0.1" get a session.
    static bool admitAddress(const std::string& clientAddress);
    // Only handshakes without an "Origin" header (programs) or whose every
    // Origin is allowed by OriginPolicy::current() get a session; otherwise
    // `refused` receives the origin that was not allowed.
    static bool admitOrigin(const Poco::Net::HTTPRequest& request, std::string& refused);
};
