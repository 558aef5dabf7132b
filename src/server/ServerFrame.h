#pragma once

#include <string>

// The frames the service sends on a WebSocket session (RFC 6455): never
// masked, as a server's frames are, and each whole (FIN set).
class ServerFrame {
public:
    // A text frame carrying `payload` (UTF-8).
    static std::string text(const std::string& payload);
    // A close frame with a status and no reason.
    static std::string close(int status);
    // The answer to a ping: its payload back.
    static std::string pong(const std::string& payload);

private:
    static std::string frame(int flags, const char* payload, size_t size);
};
