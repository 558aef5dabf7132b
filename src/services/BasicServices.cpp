// Services that need no key: echo and time.

#include <Poco/JSON/Object.h>

#include "server/WebSocketRequestHandler.h"

bool WebSocketRequestHandler::doEchoService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    log.information("doEchoService");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "echo");
    result->set("echo", requestText);
    sendResult(log, ws, result);
    return true;
}

bool WebSocketRequestHandler::doTimeService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    log.information("doTimeService");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "time");
    result->set("ts", localTimeNow());
    sendResult(log, ws, result);
    return true;
}
