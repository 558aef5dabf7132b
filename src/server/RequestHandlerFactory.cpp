/*
 * Logs who asks for what, then picks the handler from the Upgrade header alone; method and path
 * play no part in the choice.
 */
#include "server/RequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/String.h>

#include "server/PageRequestHandler.h"
#include "server/TraceText.h"
#include "server/WebSocketRequestHandler.h"

RequestHandlerFactory::RequestHandlerFactory(Poco::Logger& log) : _log(log) {}

bool RequestHandlerFactory::wantsWebSocket(const Poco::Net::HTTPRequest& request) {
    // has() comes first because get() without a default throws when the header is absent. The
    // whole value must match, so a list such as "websocket, h2c" goes to the page.
    return request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
}

Poco::Net::HTTPRequestHandler* RequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // The level is tested first so that no trace text is built when it is off.
    if (_log.information()) {
        _log.information("Request from " + request.clientAddress().toString() + ": " +
                         TraceText::printable(request.getMethod(), 20) + " " +
                         TraceText::uri(request.getURI()) + " " +
                         TraceText::printable(request.getVersion(), 20));
        // Header values are the browser's (cookies of other local sites,
        // credentials): only those that say who is asking are kept.
        for (const auto& header : request) _log.information(TraceText::header(header.first, header.second));
    }
    if (wantsWebSocket(request)) return new WebSocketRequestHandler(_log);
    return new PageRequestHandler(_log);
}
