#include "server/RequestRouter.h"

#include <Poco/String.h>

#include "server/TraceText.h"

bool RequestRouter::wantsWebSocket(const Poco::Net::HTTPRequest& request) {
    return request.has("Upgrade") && Poco::icompare(request.get("Upgrade"), "websocket") == 0;
}

void RequestRouter::trace(Poco::Logger& log, const Poco::Net::HTTPRequest& request,
                          const std::string& client) {
    if (!log.information()) return;
    log.information("Request from " + client + ": " + TraceText::printable(request.getMethod(), 20) + " " +
                    TraceText::uri(request.getURI()) + " " + TraceText::printable(request.getVersion(), 20));
    // Header values are the browser's (cookies of other local sites,
    // credentials): only those that say who is asking are kept.
    for (const auto& header : request) log.information(TraceText::header(header.first, header.second));
}
