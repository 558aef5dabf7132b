// The count of JSON structure that a request message may hold, made before
// the message is parsed.

#include <gtest/gtest.h>

#include "server/RequestShape.h"

namespace {

// Joins `count` copies of `piece`, so times("[", 3) gives "[[["; a count of zero or less gives an
// empty text.
std::string times(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// A flat object of `members` members.
std::string flatObject(int members) {
    std::string text = "{";
    // The comma goes before each member but the first, so flatObject(2) is {"m0":"v","m1":"v"}.
    for (int i = 0; i < members; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v\"";
    return text + "}";
}

}  // namespace

TEST(RequestShape, CountsStructureNotText) {
    const int depth = RequestShape::MAX_DEPTH;
    const int values = RequestShape::MAX_VALUES;
    // Both limits are inclusive. The outer object is itself one level, so depth - 1 arrays inside
    // it reach exactly MAX_DEPTH and depth arrays pass it. The lists of numbers and of empty
    // objects start with one element and add MAX_VALUES more, which puts them over the limit. In
    // the backslash case the text ends at the quote after the two backslashes, so the members
    // behind it must be counted.
    const struct {
        const char* what;
        std::string text;
        RequestShape::Verdict verdict;
    } cases[] = {
        {"a request", R"({"type":"0","slot":"alice","pin":"x","data":"text"})", RequestShape::FITS},
        {"a long text", "{\"data\":\"" + std::string(1000000, 'x') + "\"}", RequestShape::FITS},
        {"the most members", flatObject(values), RequestShape::FITS},
        {"one member more", flatObject(values + 1), RequestShape::TOO_MANY_VALUES},
        {"the deepest nesting", "{\"a\":" + times("[", depth - 1) + times("]", depth - 1) + "}",
         RequestShape::FITS},
        {"one level deeper", "{\"a\":" + times("[", depth) + times("]", depth) + "}", RequestShape::TOO_DEEP},
        {"deep but never closed", times("[", 100000), RequestShape::TOO_DEEP},
        {"siblings are not nesting", "{\"a\":" + times("[[]],", 100) + "0}", RequestShape::FITS},
        {"many empty objects", "{\"a\":[{}" + times(",{}", values) + "]}", RequestShape::TOO_MANY_VALUES},
        {"many numbers", "{\"a\":[0" + times(",0", values) + "]}", RequestShape::TOO_MANY_VALUES},
        {"brackets and commas inside a text", "{\"data\":\"" + times("[{,", 100000) + "\"}",
         RequestShape::FITS},
        {"escaped quotes inside a text", "{\"data\":\"" + times("\\\"[", 100000) + "\"}", RequestShape::FITS},
        {"an escaped backslash ends before the quote",
         "{\"data\":\"\\\\\"," + times("\"x\":0,", values) + "\"y\":0}", RequestShape::TOO_MANY_VALUES},
        {"no JSON at all", "not json ]]]}}}", RequestShape::FITS},
        {"empty", "", RequestShape::FITS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Text that is not valid JSON still gets a verdict: stray closing brackets and the empty
        // text fit, and unclosed brackets are judged by their depth alone.
        EXPECT_EQ(RequestShape::check(c.text), c.verdict);
    }
}
