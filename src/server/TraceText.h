#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <string>

// What the request traces may say about a request and its result.
//
// Traces are for following requests, not for keeping what they carried:
// passwords, documents, signatures, decrypted texts, certificates and the
// browser's cookies stay out of them. A trace names members and gives sizes.
class TraceText {
public:
    // "Name: value" for the headers that say who is asking (Host, Origin,
    // User-Agent); "Name: (N bytes)" for every other header.
    static std::string header(const std::string& name, const std::string& value);

    // The request path; a query, which no service reads, only by its size.
    static std::string uri(const std::string& uri);

    // The result object with every text value replaced by its size, except
    // the few members that carry no user data ("func", "error", "success",
    // "transaction"); "messages" by their count. Numbers and flags stay.
    static std::string result(const Poco::JSON::Object::Ptr& data, const std::string& errorCode,
                              size_t messageCount, bool success, const std::string& transaction);

    // A text from the network made safe for one console or trace line:
    // printable ASCII only (others as '?'), at most `limit` characters.
    static std::string printable(const std::string& text, size_t limit = 200);

private:
    static void summary(const Poco::Dynamic::Var& value, std::string& out);
};
