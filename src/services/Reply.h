#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class ServiceError;

// A value already in its wire form (compact JSON, members in byte order of
// their names, as Reply::writeJson writes it), made once and shared by the
// requests that send it: a listing of thousands of partners is neither
// parsed again nor copied per request.
struct WireJson {
    std::shared_ptr<const std::string> text;
};

// What a request answers: the service's data, the error code and messages,
// and the wire text of the result message built from them.
class Reply {
public:
    Reply();

    // The service's outputs; what it set before a failure is still sent.
    Poco::JSON::Object::Ptr data;
    std::string code;  // empty while nothing failed
    std::vector<std::string> messages;
    bool success = true;

    // A refused request field: `code` replaces an earlier one, `message`
    // (when given) is added. The service decides whether to go on.
    void refuse(const char* code, const char* message);
    // The code of the last refusal; null before any.
    const char* refusal() const { return _refusal; }
    // A failure that ends the service: its code, its text (when it has one),
    // then `earlier` (the lines of failures the request got past, Call::errors),
    // then the lines the failure carries.
    void fail(const ServiceError& error, const std::vector<std::string>& earlier);

    // The wire form of the result; converts `messages` to UTF-8 in place and
    // sets `success` false when there is an error code.
    std::string text(const std::string& transaction);

    // Compact JSON with members in byte order of their names, "/" written as
    // "\/", other control bytes as \u00XX and ill-formed UTF-8 as U+FFFD.
    static void writeJson(const Poco::Dynamic::Var& value, std::string& out);
    static void writeJsonString(const std::string& text, std::string& out);
    // The text that goes (as a string) into "messages": [ "a", "b" ].
    static std::string messagesText(const std::vector<std::string>& messages);
    // Local time as 2017-03-01T14:05:09+08:00.
    static std::string localTimeText(std::time_t when);
    static std::string localTimeNow();

private:
    const char* _refusal = nullptr;
};
