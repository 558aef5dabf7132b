// The request message of a session: arbitrary text is refused for its shape,
// or fills the request fields, or is refused with an exception, never a
// crash; a result built after it is valid UTF-8.

#include <Poco/Logger.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/V49Util.h"
#include "server/RequestShape.h"
#include "server/WebSocketRequestHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    // As the session does: only a message of bounded shape reaches the parser.
    if (RequestShape::check(text) != RequestShape::FITS) return 0;
    WebSocketRequestHandler session(Poco::Logger::get("fuzz"));
    try {
        session.parseRequest(text);
    } catch (...) {
        return 0;
    }
    session.messages.push_back(session.data);
    const std::string result = session.resultText(nullptr, "2026-01-01T00:00:00+08:00");
    if (V49Util::validUtf8(result) != result) std::abort();
    return 0;
}
