/*
 * Converts text and bytes between CP950, UTF-8, hexadecimal, base64 and JSON string form, and
 * prints byte dumps to stdout. Checking and escaping share one scanner: appendWellFormed walks the
 * input with utf8Sequence, replaces what is ill-formed and hands single-byte characters to a
 * callback, the only point where validUtf8 and jsonEscape differ. The CP950 path classifies the
 * text by shape first and turns to iconv only when it does not look like UTF-8. No call leaves
 * state behind for the next, so there is no order to keep between them.
 */
#include "base/TextCodec.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

const std::string TextCodec::_newline = "\r\n";

namespace {

// Indexed by a six-bit value; base64Value is the inverse and must change with it: 'b' gives 98 -
// 97 + 26 = 27, and entry 27 here is 'b'.
const char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hexUpper[] = "0123456789ABCDEF";

// Takes both cases, so hexToBin reads what byteToHex and what binToHex write. -1 marks anything
// else, the terminating zero included.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// The characters JSON writes as a backslash and a letter, and those letters;
// other control characters become \u00XX.
const char JSON_SHORT_ESCAPED[] = "\"\\\b\f\n\r\t";
// Paired with JSON_SHORT_ESCAPED by position, so both must keep the same order and length: a line
// feed is at index 4 there, and index 4 here is 'n'.
const char JSON_SHORT_ESCAPE[] = "\"\\bfnrt";

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are ill-formed; then `bad` is the length of the maximal ill-formed
// prefix, which is replaced by one U+FFFD.
size_t utf8Sequence(const unsigned char* p, size_t left, size_t& bad) {
    // Read without a check, so the caller must pass `left` of at least 1.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end in
    // the last branch with stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would spell a character that fits in two bytes; the F0 limit
        // below does the same for three bytes.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (i >= left || p[i] < lo || p[i] > hi) {
            // The bytes before the offending one form the prefix, and that byte is examined
            // afresh: in E2 82 41 the 41 fails at i = 2, so E2 82 becomes one U+FFFD and "A"
            // survives. Input that ends early stops here too, so `bad` never exceeds `left`.
            bad = i;
            return 0;
        }
    }
    return length;
}

// Appends `text` with every ill-formed UTF-8 sequence as one U+FFFD (a
// certificate may carry anything in a UTF8String); each single-byte
// character goes to `ascii`, which appends it in its own form.
template <typename Ascii>
void appendWellFormed(const std::string& text, std::string& out, Ascii ascii) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        size_t bad = 0;
        const size_t length = utf8Sequence(p, left, bad);
        if (length == 0) {
            out.append(REPLACEMENT);
            // `bad` is at least 1 whenever the length is 0, which is what guarantees that the loop
            // ends.
            p += bad;
            left -= bad;
            continue;
        }
        if (length == 1)
            ascii(*p);
        else
            out.append(reinterpret_cast<const char*>(p), length);
        p += length;
        left -= length;
    }
}

void appendHex(const unsigned char* data, size_t length, const char* digits, std::string& out) {
    out.reserve(out.size() + length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
}

struct IconvHandle {
    iconv_t cd;
    IconvHandle(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        // iconv_open reports failure as (iconv_t)-1, not as null, and such a value must not reach
        // iconv_close.
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

bool TextCodec::IsUTF8(const char* text) {
    // A classification by shape only (lead bytes followed by the right count
    // of continuation bytes), which decides whether a text is taken as UTF-8
    // or converted from CP950; validUtf8 is what makes sent text well-formed.
    if (!text || !*text) return false;
    int expected = 0;
    bool highBit = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if (expected > 0) {
            if ((c & 0xC0) != 0x80) return false;
            --expected;
            continue;
        }
        if (c < 0x80) continue;
        // Plain ASCII leaves this false, so the function answers false for it and cp950ToUtf8
        // sends it through the converter.
        highBit = true;
        if ((c & 0xC0) == 0x80) return false;
        // count the 1 bits after the leading one, up to the first 0 bit
        int count = 0;
        // For E4 (1110 0100) bits 6 and 5 are set and bit 4 is clear, so two continuation bytes
        // must follow.
        for (int bit = 6; bit >= 0 && (c & (1 << bit)); --bit) ++count;
        expected = count;
    }
    // A count still open here means that the text ends inside a character.
    return expected == 0 && highBit;
}

std::string TextCodec::validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendWellFormed(text, out, [&out](unsigned char c) { out.push_back(static_cast<char>(c)); });
    return out;
}

std::string& TextCodec::cp950ToUtf8(const char* text, int length, std::string& out) {
    if (!text || length <= 0) return out;
    // The test reads up to a zero byte and ignores `length`, so `text` must be zero-terminated.
    // The bytes are then passed on as they are, without the repair validUtf8 does.
    if (IsUTF8(text)) {
        // The whole text, not only up to a zero byte.
        out.append(text, static_cast<size_t>(length));
        return out;
    }
    IconvHandle conv("utf-8", "cp950");
    // Without a CP950 converter the ASCII part still comes through; bytes that do not form UTF-8
    // turn into U+FFFD.
    if (!conv.ok()) {
        out.append(validUtf8(std::string(text, static_cast<size_t>(length))));
        return out;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    char* in = const_cast<char*>(text);
    size_t inLeft = static_cast<size_t>(length);
    std::vector<char> buffer(static_cast<size_t>(length) * 3 + 16);
    while (inLeft > 0) {
        char* dst = buffer.data();
        size_t dstLeft = buffer.size();
        const size_t done = iconv(conv.cd, &in, &inLeft, &dst, &dstLeft);
        // iconv moves `in` and `dst` past what it converted even when it returns an error, so this
        // output has to be kept before the result is examined.
        out.append(buffer.data(), buffer.size() - dstLeft);
        if (done != static_cast<size_t>(-1)) break;
        // Only the buffer was full; `in` already stands at the first unconverted byte, and the
        // next round starts with an empty buffer.
        if (errno == E2BIG) continue;
        // A byte sequence that is not CP950 (or is cut off at the end)
        // becomes U+FFFD and the rest of the text follows: no byte is
        // dropped without a trace. A lead byte with a valid trail byte that
        // has no character stands for one character.
        const unsigned char lead = bytes[in - text];
        size_t skip = 1;
        // 81 followed by 20 skips one byte, so the space is kept and converted next; a lone lead
        // byte at the end also skips one, which keeps `inLeft` from wrapping below zero.
        if (lead >= 0x81 && lead <= 0xFE && inLeft >= 2) {
            const unsigned char trail = bytes[in - text + 1];
            if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) skip = 2;
        }
        out.append(REPLACEMENT);
        in += skip;
        inLeft -= skip;
        // Null arguments put the descriptor back into its initial state, so the rest is converted
        // as if it began a new text.
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::string TextCodec::cp950ToUtf8(const std::string& text) {
    std::string out;
    // c_str() supplies the zero byte that the shape test relies on.
    cp950ToUtf8(text.c_str(), static_cast<int>(text.size()), out);
    return out;
}

std::string TextCodec::byteToHex(const unsigned char* data, int length) {
    std::string out;
    if (data && length > 0) appendHex(data, static_cast<size_t>(length), "0123456789abcdef", out);
    return out;
}

void TextCodec::binToHex(const char* data, int length, std::string& out) {
    if (data && length > 0)
        appendHex(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length), hexUpper, out);
}

std::string& TextCodec::binToHex(const std::string& in, std::string& out) {
    binToHex(in.data(), static_cast<int>(in.size()), out);
    return out;
}

std::string& TextCodec::hexToBin(const std::string& in, std::string& out) {
    // Decoding ends without an error at an odd last digit or at the first pair that is not
    // hexadecimal, and `out` keeps the bytes before it: "4A6" gives the single byte 4A.
    const char* p = in.c_str();  // up to the first zero byte
    while (p[0] && p[1]) {
        int high = hexValue(p[0]);
        int low = hexValue(p[1]);
        if (high < 0 || low < 0) break;
        out.push_back(static_cast<char>((high << 4) | low));
        p += 2;
    }
    return out;
}

std::string& TextCodec::base64_encode(const unsigned char* data, unsigned int length, std::string& out,
                                      int lineLength, const std::string& lineSeparator) {
    size_t onLine = 0;
    auto put = [&](char c) {
        // The separator is written only when another character follows a full line, so a text that
        // exactly fills its last line gets no empty line after it. A `lineLength` of 0 or less
        // gives one unbroken line.
        if (lineLength > 0 && onLine == static_cast<size_t>(lineLength)) {
            out.append(lineSeparator);
            onLine = 0;
        }
        out.push_back(c);
        ++onLine;
    };
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, cut into four six-bit indexes from the top: 4D 61 6E gives 19,
        // 22, 5, 46, which is "TWFu".
        unsigned int v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        put(base64_chars[(v >> 18) & 63]);
        put(base64_chars[(v >> 12) & 63]);
        put(base64_chars[(v >> 6) & 63]);
        put(base64_chars[v & 63]);
    }
    unsigned int rest = length - i;
    if (rest == 1) {
        unsigned int v = data[i] << 16;
        put(base64_chars[(v >> 18) & 63]);
        put(base64_chars[(v >> 12) & 63]);
        put('=');
        put('=');
    } else if (rest == 2) {
        unsigned int v = (data[i] << 16) | (data[i + 1] << 8);
        put(base64_chars[(v >> 18) & 63]);
        put(base64_chars[(v >> 12) & 63]);
        put(base64_chars[(v >> 6) & 63]);
        put('=');
    }
    // Closes the last line whatever its length, so even empty input yields one separator.
    out.append(lineSeparator);
    return out;
}

std::string& TextCodec::base64_decode(const char* text, int length, std::string& out) {
    if (!text || length <= 0) return out;
    int group[4];
    int filled = 0;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        // Padding ends the data; whatever comes after it is ignored.
        if (c == '=') break;
        int v = base64Value(c);
        // Line breaks and other characters outside the alphabet are skipped, which lets wrapped
        // text from base64_encode be read back.
        if (v < 0) continue;
        group[filled++] = v;
        if (filled == 4) {
            // "TWFu" is 19, 22, 5, 46: 19 << 2 | 22 >> 4 = 77, then 6 << 4 | 5 >> 2 = 97, then 1
            // << 6 | 46 = 110, the bytes of "Man".
            out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2)));
            out.push_back(static_cast<char>(((group[2] & 3) << 6) | group[3]));
            filled = 0;
        }
    }
    // Two leftover characters hold one byte and three hold two; a single one has only six bits and
    // is dropped.
    if (filled >= 2) out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    if (filled == 3) out.push_back(static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2)));
    return out;
}

namespace {

void dumpFrame(const char* tag, const unsigned char* data, int length, std::string& text) {
    const std::string start(37, '=');
    const std::string field(36, '-');
    char line[64];
    text += start + "\n";
    std::snprintf(line, sizeof line, ">>>>>[len=%d] tag=[", length);
    text += line;
    // Appended directly rather than through `line`, so a long tag is not cut to the buffer's size.
    text += tag ? tag : "";
    text += "]\n" + field + "\n";
    for (int i = 0; i < length; ++i) {
        // Each row begins with the offset of its first byte: 10 bytes give rows 0000 and 0008.
        if (i % 8 == 0) {
            std::snprintf(line, sizeof line, "\n%04x: ", i);
            text += line;
        }
        std::snprintf(line, sizeof line, "0x%02X, ", data[i]);
        text += line;
    }
    text += "\n" + field + "\n";
}

}  // namespace

void TextCodec::hexDump(const char* tag, const unsigned char* data, int length) {
    std::string text;
    dumpFrame(tag, data, length, text);
    // Written in one call, so the dump is not interleaved with what other threads print through
    // stdout.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void TextCodec::hexLineDump(const char* tag, const unsigned char* data, int length) {
    std::string text;
    dumpFrame(tag, data, length, text);
    // The same bytes follow the frame as one unbroken run of digits, which can be copied and given
    // to hexToBin.
    if (length > 0) binToHex(reinterpret_cast<const char*>(data), length, text);
    text += "\n" + std::string(36, '-');
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void TextCodec::getYYYYMMDDHHMMSS(std::string& out) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime would return a buffer shared by all threads; localtime_r fills this call's own.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    out.append(stamp);
}

std::string& TextCodec::appendJsonString(std::string& out, const std::string& value, bool escapeSlash) {
    out += '"';
    jsonEscape(value, out, escapeSlash);
    out += '"';
    return out;
}

std::string& TextCodec::jsonEscape(const std::string& value, std::string& out, bool escapeSlash) {
    appendWellFormed(value, out, [&out, escapeSlash](unsigned char c) {
        const char* shortForm = c ? std::strchr(JSON_SHORT_ESCAPED, c) : nullptr;
        if (shortForm) {
            out.push_back('\\');
            out.push_back(JSON_SHORT_ESCAPE[shortForm - JSON_SHORT_ESCAPED]);
        } else if (c == '/' && escapeSlash) {
            out.append("\\/");
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hexUpper[c >> 4]);
            out.push_back(hexUpper[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    });
    return out;
}

// The caller sets `first` to true before the first member and writes the enclosing braces itself.
// `key` goes out unescaped, so it must hold nothing that JSON requires to be escaped.
void TextCodec::appendJsonMember(std::string& out, bool& first, const char* key, const std::string& value) {
    if (!first) out += ",\n";
    first = false;
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, value);
}
