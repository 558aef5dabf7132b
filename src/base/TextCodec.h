#pragma once

#include <string>

// Byte and text conversions used throughout the service: CP950 and UTF-8,
// hexadecimal, base64 with line wrapping, console dumps and a time stamp.
// Every appending operation adds to what `out` already holds.
class TextCodec {
public:
    static const std::string _newline;  // "\r\n"

    // UTF-8 text (by shape, with at least one non-ASCII byte) is appended
    // unchanged; anything else is converted from CP950.
    static std::string& cp950ToUtf8(const char* text, int length, std::string& out);
    static std::string cp950ToUtf8(const std::string& text);
    // True when the text up to its first zero byte has the shape of UTF-8
    // and at least one non-ASCII byte.
    static bool IsUTF8(const char* text);
    // The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one
    // per maximal ill-formed prefix); well-formed text comes back unchanged.
    static std::string validUtf8(const std::string& text);

    // Lower-case hexadecimal (console dumps).
    static std::string byteToHex(const unsigned char* data, int length);
    // Upper-case hexadecimal, appended.
    static void binToHex(const char* data, int length, std::string& out);
    static std::string& binToHex(const std::string& in, std::string& out);
    static std::string& hexToBin(const std::string& in, std::string& out);

    static std::string& base64_encode(const unsigned char* data, unsigned int length, std::string& out,
                                      int lineLength, const std::string& lineSeparator);
    static std::string& base64_decode(const char* text, int length, std::string& out);

    static void hexDump(const char* tag, const unsigned char* data, int length);
    static void hexLineDump(const char* tag, const unsigned char* data, int length);

    static void getYYYYMMDDHHMMSS(std::string& out);

    // The one JSON string escaper: quotation mark, backslash and control
    // characters escaped (\b \f \n \r \t, others as \u00XX), "/" as "\/"
    // when `escapeSlash`, well-formed UTF-8 kept and every ill-formed
    // sequence written as U+FFFD, so that the text always parses.
    static std::string& jsonEscape(const std::string& value, std::string& out, bool escapeSlash = false);
    // `value` as a quoted JSON string.
    static std::string& appendJsonString(std::string& out, const std::string& value,
                                         bool escapeSlash = false);
    // "key":"value", preceded by ",\n" unless it is the first member.
    static void appendJsonMember(std::string& out, bool& first, const char* key, const std::string& value);
};
