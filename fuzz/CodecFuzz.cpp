// Hexadecimal, base64 and CP950 decoding of arbitrary text: no crash, and
// what decodes re-encodes to text that decodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/V49Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    std::string binary;
    V49Util::hexToBin(text, binary);
    std::string hex;
    V49Util::binToHex(binary, hex);
    std::string again;
    V49Util::hexToBin(hex, again);
    if (again != binary) std::abort();

    std::string decoded;
    V49Util::base64_decode(text.data(), static_cast<int>(text.size()), decoded);
    std::string encoded;
    V49Util::base64_encode(reinterpret_cast<const unsigned char*>(decoded.data()),
                           static_cast<unsigned>(decoded.size()), encoded, 76, V49Util::_newline);
    std::string roundTrip;
    V49Util::base64_decode(encoded.data(), static_cast<int>(encoded.size()), roundTrip);
    if (roundTrip != decoded) std::abort();

    V49Util::cp950ToUtf8(text);
    std::string json;
    V49Util::jsonEscape(text, json);
    return 0;
}
