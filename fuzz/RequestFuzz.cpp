// The request message of a session: arbitrary text is refused for its shape,
// or fills the request fields, or is refused with an exception, never a
// crash; a result built after it is valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/TextCodec.h"
#include "server/RequestShape.h"
#include "services/Reply.h"
#include "services/Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    // As the session does: only a message of bounded shape reaches the parser.
    if (RequestShape::check(text) != RequestShape::FITS) return 0;
    Request request;
    try {
        request = Request::parse(text);
    } catch (...) {
        return 0;
    }
    Reply reply;
    reply.messages.push_back(request.data);
    reply.data->set("data", request.sign);
    const std::string result = reply.text("2026-01-01T00:00:00+08:00");
    if (TextCodec::validUtf8(result) != result) std::abort();
    return 0;
}
