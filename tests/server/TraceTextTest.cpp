// What the request traces keep of headers, paths and results.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include "server/TraceText.h"

// Only the host, the origin and the user agent are expected in full; the other headers shrink to
// the byte count of their value.
TEST(TraceText, HeadersKeepOnlyWhoIsAsking) {
    struct Case {
        const char* name;
        const char* value;
        // The name keeps the spelling it came in, so "origin" stays lower case though it is
        // matched like "Host". In the last case each control or non-ASCII byte becomes its own
        // "?", so one three-byte character gives three.
        const char* line;
    } cases[] = {
        {"Host", "localhost:9991", "Host: localhost:9991"},
        {"origin", "https://app.example.com", "origin: https://app.example.com"},
        {"User-Agent", "Mozilla/5.0 (X11)", "User-Agent: Mozilla/5.0 (X11)"},
        {"Cookie", "session=s3cr3t; other=x", "Cookie: (23 bytes)"},
        {"Authorization", "Basic dXNlcjpwYXNz", "Authorization: (18 bytes)"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Key: (24 bytes)"},
        {"Host", "a\x01\x7f\xe4\xb8\xad", "Host: a?????"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TraceText::header(c.name, c.value), c.line);
    }
}

TEST(TraceText, PathsKeepTheirQueryOnlyAsASize) {
    EXPECT_EQ(TraceText::uri("/ws/sign"), "/ws/sign");
    EXPECT_EQ(TraceText::uri("/ws/sign?pin=1234&x"), "/ws/sign?(10 bytes)");
    // A fragment is cut like a query and also reported after "?": "frag" gives 4 bytes, the "#"
    // not counted.
    EXPECT_EQ(TraceText::uri("/ws/sign#frag"), "/ws/sign?(4 bytes)");
}

TEST(TraceText, ResultsKeepTheirShapeButNoTexts) {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("func", "decrypt");
    data->set("data", std::string("the decrypted letter"));
    data->set("decryptResult", true);
    data->set("tries", 2);
    Poco::JSON::Object::Ptr cert = new Poco::JSON::Object;
    // Sizes count UTF-8 bytes, not characters: 3 for "CN=" and 9 for the three characters make 12.
    cert->set("subject", std::string("CN=王小明"));
    data->set("certInfo", cert);
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    list->add(std::string("alice"));
    list->add(std::string("bob"));
    data->set("deviceList", list);

    // Members come out sorted by name, not in the order set above. The empty error code and zero
    // messages leave no member behind.
    EXPECT_EQ(TraceText::result(data, "", 0, true, "2024-01-02T03:04:05+08:00"),
              "{data:{certInfo:{subject:(12 bytes)},data:(20 bytes),decryptResult:true,deviceList:[(5 "
              "bytes),(3 bytes)],"
              "func:decrypt,tries:2},success:true,transaction:2024-01-02T03:04:05+08:00}");
    // Null data is left out, and the messages appear only as their number.
    EXPECT_EQ(TraceText::result(nullptr, "EM0006", 2, false, "T"),
              "{error:EM0006,messages:(2 texts),success:false,transaction:T}");
}
