/*
 * Checks the base64, hex, UTF-8 detection and CP950 conversions against fixed byte strings,
 * chiefly at their edges: empty, cut-off and malformed input, and zero bytes inside the data. Two
 * helpers wrap the base64 calls, which write into a string the caller supplies. Some outputs start
 * with text already in them, which shows that the conversion appends. The message test at the end
 * raises failures on two threads and compares the lines that each exception carries.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/TextCodec.h"

namespace {

std::string b64(const std::string& in, int lineLength = 76) {
    std::string out;
    TextCodec::base64_encode(reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<unsigned>(in.size()), out, lineLength, TextCodec::_newline);
    return out;
}

std::string unb64(const std::string& in) {
    std::string out;
    TextCodec::base64_decode(in.data(), static_cast<int>(in.size()), out);
    return out;
}

}  // namespace

TEST(TextCodec, Base64WrapsLinesAtTheLimitAndAlwaysEndsWithTheSeparator) {
    EXPECT_EQ(b64(""), "\r\n");
    // 57 bytes are 19 groups of three, hence 19 * 4 = 76 characters: exactly one full line, with
    // no empty line after it.
    const std::string one = b64(std::string(57, 'x'));
    EXPECT_EQ(one.size(), 76u + 2);
    EXPECT_EQ(one.substr(76), "\r\n");
    // The 58th byte starts a second line holding one padded group of four characters.
    const std::string two = b64(std::string(58, 'x'));
    ASSERT_EQ(two.size(), 76u + 2 + 4 + 2);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(two.substr(78), "eA==\r\n");
    // A line length of 0 turns wrapping off; the closing separator still comes.
    EXPECT_EQ(b64("abc", 0), "YWJj\r\n");
    EXPECT_EQ(b64("ab", 2), "YW\r\nI=\r\n");  // padding counts toward the line
}

TEST(TextCodec, Base64DecodeIgnoresLineBreaksAndStopsAtPadding) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string. The
    // 104 bytes encode to 140 characters, so the text really wraps.
    const std::string data = std::string("\x00\x01\xfe\xff", 4) + std::string(100, 'q');
    const std::string wrapped = b64(data);
    EXPECT_EQ(unb64(wrapped), data);
    std::string flat;
    for (char c : wrapped)
        if (c != '\r' && c != '\n') flat.push_back(c);
    EXPECT_EQ(unb64(flat), data);
    // Decoding ends at the first '=': "YW" gives "a", and the group after it is not read.
    EXPECT_EQ(unb64("YW=JjZA=="), "a");
    // Without padding only whole bytes count: three characters hold 18 bits, so two bytes come
    // out; a single character holds 6 bits and gives none.
    EXPECT_EQ(unb64("YWJ"), "ab");
    EXPECT_EQ(unb64("Y"), "");
}

TEST(TextCodec, HexConversions) {
    struct Case {
        std::string in;
        std::string bytes;
    } cases[] = {
        {"0a1B", std::string("\x0a\x1b")},    {"0a1", std::string("\x0a")}, {"0g12", ""}, {"", ""},
        {"ff00", std::string("\xff\x00", 2)},
    };
    // An odd last digit is dropped, and a bad digit in the first pair leaves the output empty
    // although valid digits follow.
    for (const auto& c : cases) {
        std::string out;
        TextCodec::hexToBin(c.in, out);
        EXPECT_EQ(out, c.bytes) << c.in;
    }
    const unsigned char raw[] = {0xAB, 0x01};
    EXPECT_EQ(TextCodec::byteToHex(raw, 2), "ab01");
    std::string upper = "x";
    TextCodec::binToHex(reinterpret_cast<const char*>(raw), 2, upper);
    EXPECT_EQ(upper, "xAB01");
}

// The answer is true only when a complete multi-byte sequence is present; plain ASCII and empty
// text count as false.
TEST(TextCodec, Utf8ShapeTest) {
    struct Case {
        const char* text;
        bool utf8;
    } cases[] = {
        {"", false},
        {"plain ascii", false},
        {"\xC3\xA9", true},
        {"ab\xC3", false},
        {"\xE4\xB8\xAD\xE6\x96\x87", true},
        {"\x80", false},
        {"\xA4\xA4\xA4\xE5", false},  // CP950 for two Chinese characters
    };
    for (const auto& c : cases) EXPECT_EQ(TextCodec::IsUTF8(c.text), c.utf8) << c.text;
}

TEST(TextCodec, Cp950ToUtf8) {
    const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
    const std::string cp950 = "\xA4\xA4\xA4\xE5";
    std::string out = "> ";
    // Input that is UTF-8 already passes through unchanged, behind the text the output held.
    TextCodec::cp950ToUtf8(utf8.c_str(), static_cast<int>(utf8.size()), out);
    EXPECT_EQ(out, "> " + utf8);
    EXPECT_EQ(TextCodec::cp950ToUtf8(cp950), utf8);
    EXPECT_EQ(TextCodec::cp950ToUtf8(std::string("abc")), "abc");
    EXPECT_EQ(TextCodec::cp950ToUtf8(std::string()), "");
}

TEST(TextCodec, Cp950ToUtf8KeepsEveryByteInSight) {
    // U+FFFD, the replacement character, in its UTF-8 form.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        // A byte that starts no CP950 character: U+FFFD, then the rest.
        {"caf\xE9 ok", "caf" + fffd + " ok"},
        {"\xFF\xA4\xA4", fffd + "\xE4\xB8\xAD"},
        // A cut-off last character.
        {"\xA4\xA4\xA4", "\xE4\xB8\xAD" + fffd},
        // A lead and trail byte with no character: one U+FFFD for the pair.
        {"a\xA3\xC0\xFE\xFE"
         "b",
         "a" + fffd + fffd + "b"},
        // UTF-8 with a zero byte inside is kept whole.
        {std::string("\xE4\xB8\xAD\0tail", 8), std::string("\xE4\xB8\xAD\0tail", 8)},
        {std::string("nul\0\xA4\xA4", 6), std::string("nul\0\xE4\xB8\xAD", 7)},
    };
    for (const auto& c : cases) EXPECT_EQ(TextCodec::cp950ToUtf8(c.in), c.out) << c.in;
}

TEST(TextCodec, TimeStampHasFourteenDigits) {
    std::string out = "p.";
    TextCodec::getYYYYMMDDHHMMSS(out);
    ASSERT_EQ(out.size(), 16u);
    // The cast is needed because isdigit is undefined for negative char values.
    for (size_t i = 2; i < out.size(); ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(out[i])));
}

TEST(Message, AFailureCarriesTheLinesOfItsOwnRequestOnly) {
    auto failing = [](const char* what) {
        try {
            Message::raise("EM0016", "%s %d", what, 1);
        } catch (const ServiceError& e) {
            return e.messages();
        }
        // Reached only if nothing was thrown; the empty list then fails the comparison.
        return std::vector<std::string>();
    };
    std::vector<std::string> other;
    // Both calls may overlap, so lines kept in common would show up in the wrong list. `other` is
    // read only after the join.
    std::thread t([&] { other = failing("from another request"); });
    const std::vector<std::string> mine = failing("first line");
    t.join();
    EXPECT_EQ(mine, std::vector<std::string>{"first line 1"});
    EXPECT_EQ(other, std::vector<std::string>{"from another request 1"});
    // What `error` writes is what it hands back, for the failure it belongs to.
    testing::internal::CaptureStdout();
    // The returned line has no newline; only the console copy ends with one.
    const std::string line = Message::error("a %s line", "written");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "a written line");
    EXPECT_EQ(console, "a written line\n");
}
