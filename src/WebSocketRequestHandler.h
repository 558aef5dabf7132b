#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/WebSocket.h>

// One WebSocket connection from a local page: admission, handshake, one
// request message, dispatch on the exact path to one service, one result.
//
// Services are member functions `bool doXxxService(Poco::Logger&, Poco::Net::WebSocket&)`
// (implemented in src/services/*.cpp) listed in the path table of
// WebSocketRequestHandler.cpp. A service reads the request fields below, puts
// its outputs into a Poco::JSON::Object and calls `sendResult` exactly once.
// A failing service sets `errorCode`, calls `copyErrorList()` and then
// `sendResult` with the data object built so far.
class WebSocketRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    using Service = bool (WebSocketRequestHandler::*)(Poco::Logger& log, Poco::Net::WebSocket& ws);

    // Size of the buffer that takes the first frame of a request.
    static const int FIRST_FRAME_SIZE = 102400;

    explicit WebSocketRequestHandler(Poco::Logger& log);

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Reads the request message and dispatches it; always true.
    bool doService(Poco::Logger& log, Poco::Net::WebSocket& ws, Poco::Net::HTTPServerResponse& response,
                   const std::string& uri);
    // Fills the request fields from a JSON object text; throws when the text is
    // not JSON or not an object, and when a numeric "slot" is outside the int range.
    bool parseRequest(const std::string& message);
    // The path table; always true.
    bool serviceAdaptor(Poco::Logger& log, Poco::Net::WebSocket& ws, const std::string& uri);
    // Builds the result message from the result fields and `data` (may be null),
    // sends it as one text frame and returns `success` as sent.
    bool sendResult(Poco::Logger& log, Poco::Net::WebSocket& ws, const Poco::JSON::Object::Ptr& data);
    // Appends every entry of this request's error list (Message::err) to `messages`.
    void copyErrorList();

    // Services.
    bool doEchoService(Poco::Logger& log, Poco::Net::WebSocket& ws);
    bool doTimeService(Poco::Logger& log, Poco::Net::WebSocket& ws);

    // Only clients whose address text starts with "127.0.0.1" get a session.
    static bool admitAddress(const std::string& clientAddress);
    // Local time as 2017-03-01T14:05:09+08:00.
    static std::string localTimeText(std::time_t when);
    static std::string localTimeNow();
    // Bytes that can be read without waiting: what the WebSocket layer and the
    // TLS layer hold already decoded plus what waits on the socket itself.
    static int waitingBytes(Poco::Net::WebSocket& ws);

    // The wire form of the result for the current result fields; converts
    // `messages` to UTF-8 in place and sets `success` false when there is an error code.
    std::string resultText(const Poco::JSON::Object::Ptr& data, const std::string& transaction);
    // Compact JSON with members in byte order of their names, "/" written as
    // "\/", other control bytes as \u00XX and ill-formed UTF-8 as U+FFFD.
    static void writeJson(const Poco::Dynamic::Var& value, std::string& out);
    static void writeJsonString(const std::string& text, std::string& out);
    // The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
    static std::string validUtf8(const std::string& text);
    // The text that goes (as a string) into "messages": [ "a", "b" ].
    static std::string messagesText(const std::vector<std::string>& messages);

    // Request and result fields; all belong to this connection's thread.
    int frameFlags = 0;
    std::string requestText;
    int slot = -1;
    int remoteIndex = -1;
    std::string slotName;
    std::string type;
    std::string data;
    std::string sign;
    std::string pin;
    std::string newPin;
    std::string algo;
    std::string ciph;
    std::string remoteDn;
    std::string refId;
    std::string sigId;
    std::string authCert;
    std::string confCert;
    bool detached = false;
    bool smime = false;
    std::vector<std::string> messages;
    std::string errorCode;
    bool success = false;

private:
    Poco::Logger& _log;
};
