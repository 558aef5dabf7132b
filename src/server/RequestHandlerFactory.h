#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

// Turns each HTTP request into a WebSocket session (an "Upgrade: websocket"
// request) or the status page (anything else). Keeps no state of its own.
class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // `log` receives the request traces; it must outlive the factory.
    explicit RequestHandlerFactory(Poco::Logger& log);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // True when the "Upgrade" header says "websocket" in any letter case.
    static bool wantsWebSocket(const Poco::Net::HTTPRequest& request);

private:
    Poco::Logger& _log;
};
