// Hexadecimal, base64 and CP950 decoding of arbitrary text: no crash, and
// what decodes re-encodes to text that decodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/TextCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    std::string binary;
    TextCodec::hexToBin(text, binary);
    std::string hex;
    TextCodec::binToHex(binary, hex);
    std::string again;
    TextCodec::hexToBin(hex, again);
    if (again != binary) std::abort();

    std::string decoded;
    TextCodec::base64_decode(text.data(), static_cast<int>(text.size()), decoded);
    std::string encoded;
    TextCodec::base64_encode(reinterpret_cast<const unsigned char*>(decoded.data()),
                             static_cast<unsigned>(decoded.size()), encoded, 76, TextCodec::_newline);
    std::string roundTrip;
    TextCodec::base64_decode(encoded.data(), static_cast<int>(encoded.size()), roundTrip);
    if (roundTrip != decoded) std::abort();

    TextCodec::cp950ToUtf8(text);
    std::string json;
    TextCodec::jsonEscape(text, json);
    return 0;
}
