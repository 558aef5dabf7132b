#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/WebSocket.h>

#include <string>

// One WebSocket connection from a local page: admission, handshake, one
// request message, its answer from the dispatch, the close. The session
// knows no service: the path and the message text go to `dispatch`, and
// what it answers goes out as one text frame.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    // The largest payload of one frame of a request message (the first frame
    // is read into a buffer of this size, and so is every other).
    static const int FIRST_FRAME_SIZE = 102400;
    // The largest request message, all its frames joined.
    static const int MAX_MESSAGE_SIZE = 1024 * 1024;
    // Empty middle fragments in a row that a message may have.
    static const int MAX_EMPTY_FRAGMENTS = 64;
    // How long the session waits for the page's answer to its close frame.
    static const int CLOSE_WAIT_SECONDS = 2;

    explicit WebSocketRequestHandler(Poco::Logger& log);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // Reads the request message, has it dispatched and sends the answer; always true.
    bool doService(Poco::Logger& log, Poco::Net::WebSocket& ws, Poco::Net::HTTPServerResponse& response,
                   const std::string& uri);
    // Reads one request message into `requestText`: frames up to the final
    // fragment (FIN), joined, each at most FIRST_FRAME_SIZE bytes and all at
    // most MAX_MESSAGE_SIZE; a ping between them is answered, a pong ignored,
    // a close ends the reading. Once a message is whole, messages whose bytes
    // have already arrived are joined to it. True when a message came whole
    // (it may be empty); false when the connection ended before, or the
    // message broke a limit or the protocol (the close frame that says so has
    // then been sent).
    bool readRequest(Poco::Logger& log, Poco::Net::WebSocket& ws);
    // Ends the session: a close frame with status 1000 (unless one was sent
    // already), a short wait for the page's own close frame, then the
    // connection is closed.
    void closeSession(Poco::Net::WebSocket& ws);
    // Only clients whose address text starts with "127.0.0.1" get a session.
    static bool admitAddress(const std::string& clientAddress);
    // Only handshakes without an "Origin" header (programs) or whose every
    // Origin is allowed by OriginPolicy::current() get a session; otherwise
    // `refused` receives the origin that was not allowed.
    static bool admitOrigin(const Poco::Net::HTTPRequest& request, std::string& refused);
    // Bytes that can be read without waiting: what the WebSocket layer and the
    // TLS layer hold already decoded plus what waits on the socket itself.
    static int waitingBytes(Poco::Net::WebSocket& ws);
    // Whether the page has ended its side of the connection and nothing it
    // sent is left to read.
    static bool peerFinished(Poco::Net::WebSocket& ws);

    // The request message being read, and the flags of its last frame.
    int frameFlags = 0;
    std::string requestText;

private:
    // Sends a close frame with `status` and gives up the message; false.
    bool refuseMessage(Poco::Logger& log, Poco::Net::WebSocket& ws, int status, const std::string& why);

    Poco::Logger& _log;
    bool _closeSent = false;  // this side's close frame has gone
    bool _peerDone = false;   // the page sent a close frame or ended the connection
};
