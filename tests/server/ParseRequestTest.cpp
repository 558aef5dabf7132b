// How a request message becomes the request fields.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "server/WebSocketRequestHandler.h"

namespace {

// One handler for all tests in this file, made at the first call. Its fields live on between
// requests, so each parse has to clear what the one before has left.
WebSocketRequestHandler& handler() {
    static WebSocketRequestHandler h(Poco::Logger::get("test"));
    return h;
}

}  // namespace

TEST(ParseRequest, SlotFollowsTypeAndValueKind) {
    // With type "2" a string slot is read as a number from its leading digits, so "12ab" is 12,
    // and text without any, "ab1", stays a name. With another type the string is kept as a name
    // even if it is "1". Values that are not strings are converted where they can be, 2.9 to 2 and
    // true to 1. -1 means no slot number.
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
        ASSERT_TRUE(handler().parseRequest(c.message)) << c.message;
        EXPECT_EQ(handler().slot, c.slot) << c.message;
        EXPECT_EQ(handler().slotName, c.slotName) << c.message;
        EXPECT_EQ(handler().remoteIndex, -1) << c.message;
    }
}

TEST(ParseRequest, TextFieldsTakeOnlyStrings) {
    handler().parseRequest(
        R"({"type":"0","data":"a\u00e9\/\n","pin":"1234","newPin":"5678","sign":"AB","algo":"sha256",)"
        R"("ciph":"CD","authCert":"A","confCert":"C","remoteDn":"0F","refId":"r","sigId":"s","other":"x"})");
    const WebSocketRequestHandler& h = handler();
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

    // The fields tested here were filled by the request before, so an empty one shows both that
    // the old value is gone and that a number, a boolean, null, a list or an object is not turned
    // into text. h refers to the same handler and sees the change.
    handler().parseRequest(R"({"type":0,"data":12,"pin":true,"sign":null,"algo":["sha1"],"ciph":{"a":"b"}})");
    for (const std::string* field : {&h.type, &h.data, &h.pin, &h.sign, &h.algo, &h.ciph}) EXPECT_EQ(*field, "");
}

TEST(ParseRequest, EveryRequestStartsFromAClearedSession) {
    WebSocketRequestHandler& h = handler();
    h.parseRequest(R"({"type":"0","slot":"user","data":"d","pin":"p","sigId":"s"})");
    // Set by hand because the request above does not give these fields such values: its slot is a
    // name, which leaves the number at -1.
    h.slot = 5;
    h.remoteIndex = 2;
    h.detached = true;
    h.smime = true;
    h.messages = {"old"};
    h.errorCode = "EM0004";
    h.success = false;

    // The smallest valid request: nothing in it sets a field, so what is read afterwards is the
    // cleared state. A cleared session counts as successful until something fails.
    h.parseRequest("{}");
    EXPECT_EQ(h.slot, -1);
    EXPECT_EQ(h.remoteIndex, -1);
    for (const std::string* field : {&h.slotName, &h.type, &h.data, &h.pin, &h.sigId, &h.errorCode})
        EXPECT_EQ(*field, "");
    EXPECT_TRUE(h.messages.empty());
    EXPECT_TRUE(h.success);
    EXPECT_FALSE(h.detached);
    EXPECT_FALSE(h.smime);
}

TEST(ParseRequest, RefusedMessages) {
    // First texts that are not exactly one JSON object, then numeric slots outside the int range.
    // The same number 2147483648 as a string is accepted above and gives slot -1; as a JSON number
    // it makes the whole request fail.
    for (const char* message : {
             "[1,2]", "\"text\"", "12", "null", "not json", "{\"a\":1", "{\"a\":1}{\"b\":2}", "{}x",
             // a numeric slot outside the int range
             R"({"slot":2147483648})", R"({"slot":-2147483649})", R"({"slot":1e300})",
             R"({"slot":18446744073709551615})"})
        EXPECT_THROW(handler().parseRequest(message), Poco::Exception) << message;
}
