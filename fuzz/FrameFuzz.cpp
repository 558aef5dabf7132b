// The session's message reader fed arbitrary bytes as the page's side of the
// connection, cut into reads where the input's first byte says: it reads a
// message, refuses it, or meets the page's close or the end, never crashes,
// and a message it gives out keeps to its bound; the reader after this
// side's close frame takes the same bytes without harm.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/MessageReader.h"

namespace {

// Bounds the time one input takes.
const size_t INPUT_BOUND = 256 * 1024;

void check(const MessageReader::Outcome& out) {
    if (out.message.size() > MessageReader::MAX_MESSAGE_SIZE) std::abort();
    if (out.kind != MessageReader::Outcome::MESSAGE && !out.message.empty()) std::abort();
    if (out.kind == MessageReader::Outcome::REFUSED && out.status == 0) std::abort();
    for (const auto& pong : out.pongs)
        if (pong.size() > 125) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > INPUT_BOUND) return 0;
    // Reads of 1 to 256 bytes, as the first byte says.
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    for (MessageReader::Purpose purpose : {MessageReader::REQUEST, MessageReader::CLOSE_WAIT}) {
        MessageReader reader(nullptr, purpose);
        MessageReader::Outcome out;
        size_t at = 0;
        while (out.kind == MessageReader::Outcome::MORE && at < length) {
            const size_t n = length - at < piece ? length - at : piece;
            out = reader.take(bytes + at, n,
                              at + n < length ? MessageReader::MORE_WAITING : MessageReader::WAIT);
            check(out);
            at += n;
        }
        if (out.kind == MessageReader::Outcome::MORE) check(reader.end());
    }
    return 0;
}
