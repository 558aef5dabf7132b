#include "server/RequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>

#include "server/PageRequestHandler.h"
#include "server/WebSocketRequestHandler.h"

RequestHandlerFactory::RequestHandlerFactory(Poco::Logger& log) : _log(log) {}

bool RequestHandlerFactory::wantsWebSocket(const Poco::Net::HTTPRequest& request) {
    return request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
}

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    if (_log.information()) {
        _log.information("Request from " + request.clientAddress().toString() + ": " + request.getMethod() + " " +
                         request.getURI() + " " + request.getVersion());
        for (const auto& header : request) _log.information(header.first + ": " + header.second);
    }
    if (wantsWebSocket(request)) return new WebSocketRequestHandler(_log);
    return new PageRequestHandler(_log);
}
