/*
 * Builds outgoing WebSocket frames as byte strings: the public methods choose the first byte and
 * the payload, and frame puts the length between them.
 */
#include "server/ServerFrame.h"

// The length takes the shortest form, high byte first: 125 is one byte, 300 becomes 126, 1, 44,
// and from 65536 on 127 is followed by eight bytes.
std::string ServerFrame::frame(int flags, const char* payload, size_t size) {
    std::string out;
    out.reserve(size + 10);
    out.push_back(static_cast<char>(flags));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<unsigned long long>(size) >> shift) & 0xFF));
    }
    out.append(payload, size);
    return out;
}

std::string ServerFrame::text(const std::string& payload) {
    return frame(0x81, payload.data(), payload.size());
}

std::string ServerFrame::close(int status) {
    // High byte first: status 1000 becomes 0x03, 0xE8.
    const char code[2] = {static_cast<char>((status >> 8) & 0xFF), static_cast<char>(status & 0xFF)};
    return frame(0x88, code, 2);
}

std::string ServerFrame::pong(const std::string& payload) {
    return frame(0x8A, payload.data(), payload.size());
}
