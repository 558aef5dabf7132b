#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>

#include <string>

// Where an HTTP request goes: a WebSocket session (an "Upgrade: websocket"
// request) or the status page (anything else); and the trace that names
// every request. Keeps no state of its own.
class RequestRouter {
public:
    // True when the "Upgrade" header says "websocket" in any letter case.
    static bool wantsWebSocket(const Poco::Net::HTTPRequest& request);

    // Traces the request from `client` (address and port): its line, and its
    // headers as TraceText keeps them.
    static void trace(Poco::Logger& log, const Poco::Net::HTTPRequest& request, const std::string& client);
};
