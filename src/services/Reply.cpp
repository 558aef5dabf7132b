/*
 * Collects what a service answers (data, an error code, messages) and writes it as one JSON text.
 * Services fill the data object while refuse() and fail() record errors; text() then assembles the
 * whole, with writeJson() and the object and array writers calling each other for nested values.
 * Object members come out sorted by name, so equal content gives equal text. text() converts the
 * stored messages in place and may clear the success flag, so it belongs after the last change to
 * the reply.
 */
#include "services/Reply.h"

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cstdio>
#include <typeinfo>

#include "base/ServiceError.h"
#include "base/TextCodec.h"

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// Sorts iterators rather than members, so no value is copied; they stay valid because the object
// is not changed meanwhile. Upper case sorts before lower case, and "certInfo" before
// "certInfoConf".
void writeObject(const Object& object, std::string& out) {
    std::vector<Object::ConstIterator> members;
    for (Object::ConstIterator it = object.begin(); it != object.end(); ++it) members.push_back(it);
    // std::string compares bytes as unsigned char: plain byte order.
    std::sort(
        members.begin(), members.end(),
        [](const Object::ConstIterator& a, const Object::ConstIterator& b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto& member : members) {
        if (!first) out.push_back(',');
        first = false;
        Reply::writeJsonString(member->first, out);
        out.push_back(':');
        Reply::writeJson(member->second, out);
    }
    out.push_back('}');
}

// Elements keep their order, unlike object members; an empty container gives "[]".
template <typename Container>
void writeArray(const Container& values, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& value : values) {
        if (!first) out.push_back(',');
        first = false;
        Reply::writeJson(value, out);
    }
    out.push_back(']');
}

void writeDouble(double value, std::string& out) {
    // Only NaN differs from itself, and the bounds are the largest finite double, so just the
    // infinities lie beyond them.
    if (value != value || value > 1.7976931348623157e308 || value < -1.7976931348623157e308) {
        out.append("null");  // JSON has no NaN or infinity
        return;
    }
    char text[32];
    // 17 significant digits bring back the same double when read: 0.1 is written as
    // 0.10000000000000001, 1.0 as 1. The longest result has 24 characters, so it fits the buffer.
    std::snprintf(text, sizeof text, "%.17g", value);
    out.append(text);
}

}  // namespace

// Starts with an empty object so that services can set members at once; text() leaves it out if it
// stays empty.
Reply::Reply() : data(new Object) {}

// The latest refusal's code wins while messages add up. The code is also kept in _refusal, which a
// later fail() does not overwrite. A null message records the code alone.
void Reply::refuse(const char* refusedCode, const char* message) {
    code = refusedCode;
    _refusal = refusedCode;
    if (message) messages.push_back(message);
}

// Replaces the code but keeps messages already there, then appends the error's text, the earlier
// messages and the error's own, in that order.
void Reply::fail(const ServiceError& error, const std::vector<std::string>& earlier) {
    code = error.code();
    if (error.text()) messages.push_back(error.text());
    messages.insert(messages.end(), earlier.begin(), earlier.end());
    messages.insert(messages.end(), error.messages().begin(), error.messages().end());
}

std::string Reply::localTimeText(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off before dividing, or hours and minutes would each carry a minus. An
    // offset of -12600 seconds gives '-', 3 and 30, written "-03:30".
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 3600, (offset % 3600) / 60);
    return text;
}

std::string Reply::localTimeNow() { return localTimeText(std::time(nullptr)); }

void Reply::writeJsonString(const std::string& text, std::string& out) {
    TextCodec::appendJsonString(out, text, true);
}

// The order of the tests matters: bool comes before the integers so it is written as true or
// false, and integers before the other numbers so that large ones do not lose digits as doubles.
void Reply::writeJson(const Var& value, std::string& out) {
    if (value.isEmpty()) {
        out.append("null");
        return;
    }
    const std::type_info& type = value.type();
    if (type == typeid(WireJson)) {
        const WireJson& wire = value.extract<WireJson>();
        // Copied unescaped and unsorted, so the text must already be valid JSON.
        out.append(wire.text ? *wire.text : std::string("null"));
    } else if (type == typeid(Object::Ptr)) {
        const Object::Ptr& object = value.extract<Object::Ptr>();
        if (object.isNull())
            out.append("null");
        else
            writeObject(*object, out);
    } else if (type == typeid(Object)) {
        writeObject(value.extract<Object>(), out);
    } else if (type == typeid(Array::Ptr)) {
        const Array::Ptr& array = value.extract<Array::Ptr>();
        if (array.isNull())
            out.append("null");
        else
            writeArray(*array, out);
    } else if (type == typeid(Array)) {
        writeArray(value.extract<Array>(), out);
    } else if (type == typeid(bool)) {
        out.append(value.extract<bool>() ? "true" : "false");
    } else if (type == typeid(std::string)) {
        writeJsonString(value.extract<std::string>(), out);
    } else if (value.isInteger()) {
        // Unsigned values take their own path because those above the signed 64-bit maximum would
        // not convert.
        out.append(value.isSigned() ? std::to_string(value.convert<Poco::Int64>())
                                    : std::to_string(value.convert<Poco::UInt64>()));
    } else if (value.isNumeric()) {
        writeDouble(value.convert<double>(), out);
    } else if (type == typeid(Poco::Dynamic::Struct<std::string>)) {
        // Copied into an Object so that its members are sorted like the others.
        Object object;
        for (const auto& member : value.extract<Poco::Dynamic::Struct<std::string>>())
            object.set(member.first, member.second);
        writeObject(object, out);
    } else if (type == typeid(std::vector<Var>)) {
        writeArray(value.extract<std::vector<Var>>(), out);
    } else {
        writeJsonString(value.convert<std::string>(), out);
    }
}

// Builds an array as text: messages a and b give [ "a", "b" ].
std::string Reply::messagesText(const std::vector<std::string>& list) {
    std::string text = "[ ";
    bool first = true;
    for (const std::string& message : list) {
        if (!first) text.append(", ");
        first = false;
        TextCodec::appendJsonString(text, message);
    }
    text.append(" ]");
    return text;
}

std::string Reply::text(const std::string& transaction) {
    // A recorded code overrides the flag, so a reply with an error never claims success.
    if (!code.empty()) success = false;
    for (std::string& message : messages) message = TextCodec::cp950ToUtf8(message);

    std::string out = "{";
    auto member = [&out](const char* name) {
        // Anything beyond the opening brace means a member was written, so a comma is due.
        if (out.size() > 1) out.push_back(',');
        writeJsonString(name, out);
        out.push_back(':');
    };
    if (!data.isNull() && data->size() > 0) {
        member("data");
        writeObject(*data, out);
    }
    if (!code.empty()) {
        member("error");
        writeJsonString(code, out);
    }
    if (!messages.empty()) {
        member("messages");
        // The array text is written as a JSON string, not as an array, so a page has to parse it a
        // second time.
        writeJsonString(messagesText(messages), out);
    }
    member("success");
    out.append(success ? "true" : "false");
    member("transaction");
    writeJsonString(transaction, out);
    out.push_back('}');
    return out;
}
