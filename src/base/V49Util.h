#pragma once

#include <string>

// Byte and text conversions used throughout the service: CP950 and UTF-8,
// hexadecimal, base64 with line wrapping, console dumps and a time stamp.
// Every appending operation adds to what `out` already holds.
class V49Util {
public:
    static const std::string _newline;  // "\r\n"

    // UTF-8 text (by shape, with at least one non-ASCII byte) is appended
    // unchanged; anything else is converted from CP950.
    static std::string& cp950ToUtf8(const char* text, int length, std::string& out);
    static std::string cp950ToUtf8(const std::string& text);
    static bool IsUTF8(const char* text);

    static std::string byteToHex(const unsigned char* data, int length);
    static void binToHex(const char* data, int length, std::string& out);
    static std::string& binToHex(const std::string& in, std::string& out);
    static std::string& hexToBin(const std::string& in, std::string& out);

    static std::string& base64_encode(const unsigned char* data, unsigned int length, std::string& out,
                                      int lineLength, const std::string& lineSeparator);
    static std::string& base64_decode(const char* text, int length, std::string& out);

    static void hexDump(const char* tag, const unsigned char* data, int length);
    static void hexLineDump(const char* tag, const unsigned char* data, int length);

    static void getYYYYMMDDHHMMSS(std::string& out);

    // JSON string escaping for the descriptions and listings: quotation mark,
    // backslash and control characters escaped, well-formed UTF-8 kept, and
    // any stray byte written as U+FFFD so that the text always parses.
    static std::string& jsonEscape(const std::string& value, std::string& out);
    // `value` as a quoted JSON string.
    static std::string& appendJsonString(std::string& out, const std::string& value);
    // "key":"value", preceded by ",\n" unless it is the first member.
    static void appendJsonMember(std::string& out, bool& first, const char* key, const std::string& value);
};
