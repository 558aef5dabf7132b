// How a request message becomes the request fields.

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "services/Request.h"

// A string slot is read as a number only when type is the string "2"; otherwise it goes to
// slotName and slot stays -1. Leading digits are enough, so "12ab" gives 12, while "ab1" gives -1
// and is kept as the name. A JSON number or boolean sets slot whatever the type, and 2.9 is cut to
// 2.
TEST(ParseRequest, SlotFollowsTypeAndValueKind) {
    struct Case {
        const char* message;
        int slot;
        const char* slotName;
    } cases[] = {
        {R"({"type":"2","slot":"1"})", 1, ""},
        {R"({"type":"0","slot":"1"})", -1, "1"},
        {R"({"slot":"1","type":"2"})", 1, ""},  // member order in the text does not matter
        {R"({"type":"2","slot":"12ab"})", 12, ""},
        {R"({"type":"2","slot":"ab1"})", -1, "ab1"},
        {R"({"type":"2","slot":""})", -1, ""},
        {R"({"type":"2","slot":"2147483647"})", 2147483647, ""},
        {R"({"type":"2","slot":"2147483648"})", -1, ""},  // no reader has that number
        {R"({"type":2,"slot":"1"})", -1, "1"},            // a numeric type is no type
        {R"({"type":"0","slot":3})", 3, ""},
        {R"({"slot":-4})", -4, ""},
        {R"({"slot":2.9})", 2, ""},
        {R"({"slot":true})", 1, ""},
        {R"({"slot":false})", 0, ""},
        {R"({"slot":null})", -1, ""},
        {R"({"slot":[1]})", -1, ""},
        {R"({"slot":{"a":1}})", -1, ""},
        {R"({})", -1, ""},
    };
    for (const Case& c : cases) {
        // Declared outside the macro, so that the checks below can still see it.
        Request request;
        ASSERT_NO_THROW(request = Request::parse(c.message)) << c.message;
        EXPECT_EQ(request.slot, c.slot) << c.message;
        EXPECT_EQ(request.slotName, c.slotName) << c.message;
        // The message is kept as received, not written anew from the parsed fields.
        EXPECT_EQ(request.text, c.message);
    }
}

TEST(ParseRequest, TextFieldsTakeOnlyStrings) {
    const Request h = Request::parse(
        R"({"type":"0","data":"a\u00e9\/\n","pin":"1234","newPin":"5678","sign":"AB","algo":"sha256",)"
        R"("ciph":"CD","authCert":"A","confCert":"C","remoteDn":"0F","refId":"r","sigId":"s","other":"x"})");
    EXPECT_EQ(h.type, "0");
    EXPECT_EQ(h.data, "a\xC3\xA9/\n");
    EXPECT_EQ(h.pin, "1234");
    EXPECT_EQ(h.newPin, "5678");
    EXPECT_EQ(h.sign, "AB");
    EXPECT_EQ(h.algo, "sha256");
    EXPECT_EQ(h.ciph, "CD");
    EXPECT_EQ(h.authCert, "A");
    EXPECT_EQ(h.confCert, "C");
    EXPECT_EQ(h.remoteDn, "0F");
    EXPECT_EQ(h.refId, "r");
    EXPECT_EQ(h.sigId, "s");

    // Values of another kind are neither converted nor refused: 12 does not become "12", the field
    // just stays empty.
    const Request other =
        Request::parse(R"({"type":0,"data":12,"pin":true,"sign":null,"algo":["sha1"],"ciph":{"a":"b"}})");
    for (const std::string* field :
         {&other.type, &other.data, &other.pin, &other.sign, &other.algo, &other.ciph})
        EXPECT_EQ(*field, "");
}

TEST(ParseRequest, AnEmptyObjectLeavesEveryFieldEmpty) {
    // The result is dropped on purpose: nothing of this request may show up in the next one.
    Request::parse(R"({"type":"0","slot":"user","data":"d","pin":"p","sigId":"s"})");
    const Request h = Request::parse("{}");
    EXPECT_EQ(h.slot, -1);
    for (const std::string* field : {&h.slotName, &h.type, &h.data, &h.pin, &h.newPin, &h.sign, &h.algo,
                                     &h.ciph, &h.remoteDn, &h.refId, &h.sigId, &h.authCert, &h.confCert})
        EXPECT_EQ(*field, "");
    EXPECT_EQ(h.text, "{}");
}

// The whole text must be one JSON object with nothing after it. A slot number too large for int
// throws here, whereas the same digits as a string with type "2" only give -1.
TEST(ParseRequest, RefusedMessages) {
    for (const char* message :
         {"[1,2]", "\"text\"", "12", "null", "not json", "{\"a\":1", "{\"a\":1}{\"b\":2}", "{}x",
          // a numeric slot outside the int range
          R"({"slot":2147483648})", R"({"slot":-2147483649})", R"({"slot":1e300})",
          R"({"slot":18446744073709551615})"})
        EXPECT_THROW(Request::parse(message), Poco::Exception) << message;
}
