// The result message as the page receives it: byte order of members, string
// escapes, the twice-encoded message list and the local time with its offset.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <ctime>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/fixtures/TestSupport.h"
#include "services/Reply.h"

using Poco::JSON::Array;
using Poco::JSON::Object;
using zavtest::ScopedTimeZone;

namespace {

// A fixed time, so that the tests can compare whole messages byte for byte; text() puts the string
// it is given under "transaction".
const char* const TRANSACTION = "2017-03-01T14:05:09+08:00";

// Converts UTF-8 to CP950 with iconv. A CP950 character takes at most two bytes, so a buffer of
// twice the input plus 8 is always large enough: "憑證不存在" is 15 bytes of UTF-8, gets 38 bytes of
// room and fills 10.
std::string toCp950(const std::string& utf8) {
    iconv_t cd = iconv_open("cp950", "utf-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(utf8.size() * 2 + 8, '\0');
    // iconv takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* dst = &out[0];
    size_t dstLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    iconv_close(cd);
    EXPECT_NE(rc, static_cast<size_t>(-1));
    // iconv counts dstLeft down as it writes, so the difference is the length of the result; in
    // the example above 38 - 28 leaves 10.
    out.resize(out.size() - dstLeft);
    return out;
}

// Starts from an empty string, so the result is a single JSON literal with its quotes.
std::string jsonString(const std::string& text) {
    std::string out;
    Reply::writeJsonString(text, out);
    return out;
}

}  // namespace

TEST(WireForm, StringEscapesAndUtf8Repair) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/b", R"("a\/b")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
        {"\x7F", "\"\x7F\""},
        {"中文", "\"中文\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // outside the BMP, well-formed
        {"\xFF", "\"" + fffd + "\""},
        {"\xC0\x80", "\"" + fffd + fffd + "\""},  // overlong NUL
        {"\xE4\xB8", "\"" + fffd + "\""},         // cut-off character at the end
        {"\xE4\xB8"
         "a",
         "\"" + fffd + "a\""},                                          // cut-off character in the middle
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << "input: " << c.in;
}

// The echoed text is itself JSON and must come back as a plain string, its quotes and slash
// escaped. "func" is set first and yet written second, since members are sorted.
TEST(WireForm, EchoResultIsByteExact) {
    Reply reply;
    reply.data->set("func", "echo");
    reply.data->set("echo", std::string("{\"m\":\"a/b\"}\x01"
                                        "中"));
    EXPECT_EQ(reply.text(TRANSACTION),
              R"({"data":{"echo":"{\"m\":\"a\/b\"}\u0001中","func":"echo"},"success":true,)"
              R"("transaction":"2017-03-01T14:05:09+08:00"})");
}

// The list is first written as a JSON text, then that text is escaped again as a string. A quote
// in a message becomes \" and then \\\", a backslash becomes two and then four. The slash ends as
// \/ and not \\\/, so only the outer pass escapes it.
TEST(WireForm, FailedResultCarriesCodeAndTwiceEncodedMessages) {
    Reply reply;
    reply.code = "EM0004";
    reply.messages = {toCp950("憑證不存在"), "a \"b\"/c\\"};
    EXPECT_EQ(reply.text(TRANSACTION),
              R"({"error":"EM0004","messages":"[ \"憑證不存在\", \"a \\\"b\\\"\/c\\\\\" ]",)"
              R"("success":false,"transaction":"2017-03-01T14:05:09+08:00"})");
    // The test never sets success itself. This check and the next must follow text(), which does
    // the conversion.
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.messages[0], "憑證不存在");  // converted in place
}

TEST(WireForm, MessageListReadsBackByParsingTwice) {
    // The third text needs its length of 13 spelled out, because a plain literal would end at the
    // zero byte.
    const std::vector<std::string> utf8 = {
        "quote \" backslash \\ slash /",
        "tab\tline\nreturn\r",
        std::string("nul\x00 one\x01 us\x1F", 13),
        "中文 許功蓋",
        "overlong \xC0\xAF é",
    };
    Reply reply;
    reply.data = nullptr;
    reply.messages = utf8;
    // Conversion has to come before escaping: a byte-wise escaper run on the CP950 text would take
    // that 0x5C for a backslash and split the character.
    reply.messages[3] = toCp950(utf8[3]);  // a CP950 text with 0x5C as a second byte
    std::string text = reply.text(TRANSACTION);

    Poco::JSON::Parser outer;
    Object::Ptr result = outer.parse(text).extract<Object::Ptr>();
    Poco::JSON::Parser inner;
    // The first parse gives "messages" as one string; only parsing that string gives the array.
    Array::Ptr list = inner.parse(result->getValue<std::string>("messages")).extract<Array::Ptr>();
    // Stops the test here on a wrong size, as the indexes below rely on it.
    ASSERT_EQ(list->size(), utf8.size());
    // The loop ends before the last text, which does not read back as it was sent: C0 AF is an
    // overlong slash and returns as two U+FFFD.
    for (size_t i = 0; i + 1 < utf8.size(); ++i) EXPECT_EQ(list->getElement<std::string>(i), utf8[i]);
    // UTF-8 by shape, yet ill-formed: never sent as it is
    EXPECT_EQ(list->getElement<std::string>(4), "overlong \xEF\xBF\xBD\xEF\xBF\xBD é");
}

// Members are sorted by the bytes of their names: B (0x42), a (0x61), b (0x62), é (0xC3). The same
// nested object stands both in the list and under "a", and is sorted in both places.
TEST(WireForm, MembersInByteOrderAtEveryDepth) {
    Object::Ptr nested = new Object(Poco::JSON_PRESERVE_KEY_ORDER);  // insertion order must not leak out
    nested->set("z", 1);
    // Beyond the 32-bit range, so a writer that narrows the number would show here.
    nested->set("y", Poco::Int64(-9000000000LL));
    Array::Ptr list = new Array;
    list->add(true);
    // An empty Var is written as null.
    list->add(Poco::Dynamic::Var());
    list->add(7);
    list->add("s");
    list->add(nested);
    Object::Ptr data = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
    data->set("b", list);
    data->set("\xC3\xA9", false);
    data->set("a", nested);
    data->set("B", 0.5);
    std::string out;
    Reply::writeJson(data, out);
    EXPECT_EQ(
        out,
        R"({"B":0.5,"a":{"y":-9000000000,"z":1},"b":[true,null,7,"s",{"y":-9000000000,"z":1}],"é":false})");
}

// A null data pointer and the fresh object of a new Reply give the same message. A success carries
// neither "error" nor "messages".
TEST(WireForm, EmptyDataIsLeftOut) {
    std::string expected = R"({"success":true,"transaction":"2017-03-01T14:05:09+08:00"})";
    Reply none;
    none.data = nullptr;
    EXPECT_EQ(none.text(TRANSACTION), expected);
    EXPECT_EQ(Reply().text(TRANSACTION), expected);
}

// fail() replaces the code set by refuse() but keeps its text in front. After it come the error's
// own text if not null, the earlier lines, and last the error's messages: "refused", "憑證讀取錯誤",
// "first", "second" in the last case.
TEST(WireForm, AFailureBringsItsCodeItsTextTheEarlierLinesThenItsOwn) {
    struct Case {
        ServiceError error;
        std::vector<std::string> earlier;
        std::vector<std::string> messages;
    } cases[] = {
        {ServiceError("EM0006"), {}, {"refused"}},
        {ServiceError("EM0006", nullptr, {"from below"}), {}, {"refused", "from below"}},
        {ServiceError("EM0014", "憑證讀取錯誤", {"from below"}),
         {},
         {"refused", "憑證讀取錯誤", "from below"}},
        {ServiceError("EM0066", nullptr, {"second", "third"}),
         {"first"},
         {"refused", "first", "second", "third"}},
        {ServiceError("EM0014", "憑證讀取錯誤", {"second"}),
         {"first"},
         {"refused", "憑證讀取錯誤", "first", "second"}},
    };
    for (const Case& c : cases) {
        // Code and both sizes together tell the cases apart: the two with EM0014 read "EM001403"
        // and "EM001414".
        SCOPED_TRACE(c.error.code() + std::to_string(c.earlier.size()) + std::to_string(c.messages.size()));
        Reply reply;
        reply.refuse("EM0004", "refused");
        EXPECT_STREQ(reply.refusal(), "EM0004");
        reply.fail(c.error, c.earlier);
        EXPECT_EQ(reply.code, c.error.code());
        EXPECT_EQ(reply.messages, c.messages);
        EXPECT_NE(reply.text(TRANSACTION).find(std::string("\"error\":\"") + c.error.code() + "\""),
                  std::string::npos);
        EXPECT_FALSE(reply.success);
    }
}

TEST(WireForm, ARaisedFailureCarriesItsLineAndAReplacingOneKeepsThem) {
    std::vector<std::string> carried;
    try {
        // The arguments are formatted as by printf into one message line; text() stays null.
        Message::raise("EM0016", "first %s %d", "line", 1);
    } catch (const ServiceError& e) {
        EXPECT_STREQ(e.code(), "EM0016");
        EXPECT_EQ(e.text(), nullptr);
        carried = e.messages();
        // Replaced by a code of the caller's, as a service recodes a step.
        ServiceError replaced = ServiceError("EM0017", nullptr, e.messages()).add("second");
        // after() puts lines in front of those held, add() puts one behind them.
        replaced.after({"zeroth"});
        EXPECT_EQ(replaced.messages(), (std::vector<std::string>{"zeroth", "first line 1", "second"}));
    }
    // Fails as well if raise() did not throw, since carried would still be empty.
    EXPECT_EQ(carried, std::vector<std::string>{"first line 1"});
    const std::string longText(5000, 'z');
    try {
        Message::raise("EM0016", "%s", longText.c_str());
    } catch (const ServiceError& e) {
        carried = e.messages();
    }
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].size(), 5000u);  // never truncated
    try {
        Message::raise("EM0016");
    } catch (const ServiceError& e) {
        carried = e.messages();
    }
    // carried still held the long line, so an empty list also proves that this last exception was
    // caught.
    EXPECT_TRUE(carried.empty());
}

// The offset has its sign and its minutes: 06:05:09 UTC less 3:30 is 02:35:09-03:30. UTC is
// written +00:00, not Z.
TEST(WireForm, TransactionTimeCarriesTheLocalOffset) {
    const std::time_t when = 1488348309;  // 2017-03-01 06:05:09 UTC
    struct Case {
        const char* zone;
        const char* text;
    } cases[] = {
        {"Asia/Taipei", "2017-03-01T14:05:09+08:00"},
        {"America/New_York", "2017-03-01T01:05:09-05:00"},
        {"America/St_Johns", "2017-03-01T02:35:09-03:30"},
        {"Asia/Kolkata", "2017-03-01T11:35:09+05:30"},
        {"UTC", "2017-03-01T06:05:09+00:00"},
    };
    for (const Case& c : cases) {
        // Must stay in scope while localTimeText() runs, as the zone is the process's and not an
        // argument.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Reply::localTimeText(when), c.text) << c.zone;
    }
}
