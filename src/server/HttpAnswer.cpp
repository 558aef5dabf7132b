/*
 * Builds the heads of HTTP answers with Poco: one method fills in what depends on the request,
 * another writes a response to a string, and the error answer goes through that same writer.
 */
#include "server/HttpAnswer.h"

#include <Poco/Timestamp.h>

#include <sstream>

void HttpAnswer::start(const Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                       bool keepAlive) {
    response.setVersion(request.getVersion());
    response.setDate(Poco::Timestamp());
    response.setKeepAlive(keepAlive && request.getKeepAlive());
}

std::string HttpAnswer::text(const Poco::Net::HTTPResponse& response) {
    std::ostringstream out;
    response.write(out);
    return out.str();
}

std::string HttpAnswer::error(Poco::Net::HTTPResponse::HTTPStatus status) {
    Poco::Net::HTTPResponse response;
    // There is no request to copy the version from.
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    return text(response);
}
