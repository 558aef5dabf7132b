#pragma once

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <string>

// The HTTP answers of the server, written as its HTTP layer has always
// written them: the request's HTTP version, the date, whether the
// connection stays, then the answer's own fields.
class HttpAnswer {
public:
    // Prepares `response` to `request`: version, date, and keep-alive when
    // `keepAlive` and the request allows it (else the connection closes).
    static void start(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                      bool keepAlive);
    // The response head as sent.
    static std::string text(const Poco::Net::HTTPResponse& response);
    // The answer to a request that could not be read, or whose handler
    // failed: HTTP/1.1, the status alone, no date, and the connection closes.
    static std::string error(Poco::Net::HTTPResponse::HTTPStatus status);
};
