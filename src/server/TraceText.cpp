/*
 * Turns request headers, URIs and result objects into short trace text that shows shape and size
 * in place of content. Result objects are walked recursively: objects and arrays keep their
 * structure, while a text value ends as a byte count. Text that is shown, such as a path or an
 * error code, goes through one filter that keeps a trace entry on one line. Nothing here holds
 * state; the recursive part appends to a string its caller owns.
 */
#include "server/TraceText.h"

#include <Poco/JSON/Array.h>
#include <Poco/String.h>

#include <algorithm>
#include <typeinfo>
#include <vector>

#include "services/Reply.h"

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

std::string size(size_t bytes) { return "(" + std::to_string(bytes) + " bytes)"; }

// Sorted names make equal objects give equal traces. `next` summarises the member values; it is
// passed in because the function behind it is private to the class and can't be named here.
void summaryOfObject(const Object& object, std::string& out, bool keepFunc,
                     void (*next)(const Var&, std::string&)) {
    std::vector<std::string> names;
    object.getNames(names);
    std::sort(names.begin(), names.end());
    out.push_back('{');
    bool first = true;
    for (const std::string& name : names) {
        if (!first) out.push_back(',');
        first = false;
        out += name + ":";
        const Var& value = object.get(name);
        // Only a text "func" of the outermost result object is shown, cut at 40 characters; nested
        // objects come here with keepFunc false, so theirs becomes a size.
        if (keepFunc && name == "func" && value.type() == typeid(std::string))
            out += TraceText::printable(value.extract<std::string>(), 40);
        else
            next(value, out);
    }
    out.push_back('}');
}

}  // namespace

std::string TraceText::printable(const std::string& text, size_t limit) {
    std::string out;
    for (char c : text) {
        // The dots come on top of the limit: "abcdef" with limit 4 gives "abcd...".
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        // Bytes of 0x80 and above become '?' whether char is signed or not: they are either
        // negative or too large. Line breaks fall below 0x20, so a text can't start a new trace
        // line.
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

std::string TraceText::header(const std::string& name, const std::string& value) {
    if (Poco::icompare(name, "Host") == 0 || Poco::icompare(name, "Origin") == 0 ||
        Poco::icompare(name, "User-Agent") == 0)
        return printable(name, 80) + ": " + printable(value);
    return printable(name, 80) + ": " + size(value.size());
}

std::string TraceText::uri(const std::string& uri) {
    const size_t query = uri.find_first_of("?#");
    if (query == std::string::npos) return printable(uri);
    // The 1 is the separator itself: "/a?x=12" gives "/a?(4 bytes)". A '#' is also written as '?'.
    return printable(uri.substr(0, query)) + "?" + size(uri.size() - query - 1);
}

void TraceText::summary(const Var& value, std::string& out) {
    if (value.isEmpty()) {
        out += "null";
        return;
    }
    const std::type_info& type = value.type();
    // A Var may hold an object or array by pointer or by value, and extract needs the exact type,
    // so both forms are tested.
    if (type == typeid(Object::Ptr)) {
        const Object::Ptr& object = value.extract<Object::Ptr>();
        if (object.isNull())
            out += "null";
        else
            summaryOfObject(*object, out, false, &TraceText::summary);
    } else if (type == typeid(Object)) {
        summaryOfObject(value.extract<Object>(), out, false, &TraceText::summary);
    } else if (type == typeid(Array::Ptr) || type == typeid(Array)) {
        const Array& array = type == typeid(Array) ? value.extract<Array>() : *value.extract<Array::Ptr>();
        out.push_back('[');
        for (size_t i = 0; i < array.size(); ++i) {
            if (i) out.push_back(',');
            summary(array.get(static_cast<unsigned int>(i)), out);
        }
        out.push_back(']');
    } else if (type == typeid(bool)) {
        out += value.extract<bool>() ? "true" : "false";
    } else if (value.isNumeric()) {
        out += value.convert<std::string>();
    } else if (type == typeid(std::string)) {
        out += size(value.extract<std::string>().size());
    } else if (type == typeid(WireJson)) {
        const WireJson& wire = value.extract<WireJson>();
        out += "(JSON of " + std::to_string(wire.text ? wire.text->size() : 0) + " bytes)";
    } else {
        // A type not listed above shows that a value is there, but nothing of it.
        out += "(value)";
    }
}

// For example, data with func "Sign", n 3 and a five-byte text pdf, no error or messages, gives
// {data:{func:Sign,n:3,pdf:(5 bytes)},success:true,transaction:7}. Null or empty data is left out
// entirely.
std::string TraceText::result(const Object::Ptr& data, const std::string& errorCode, size_t messageCount,
                              bool success, const std::string& transaction) {
    std::string out = "{";
    if (!data.isNull() && data->size() > 0) {
        out += "data:";
        summaryOfObject(*data, out, true, &TraceText::summary);
        out += ",";
    }
    if (!errorCode.empty()) out += "error:" + printable(errorCode, 16) + ",";
    if (messageCount > 0) out += "messages:(" + std::to_string(messageCount) + " texts),";
    out += std::string("success:") + (success ? "true" : "false") + ",transaction:" + transaction + "}";
    return out;
}
