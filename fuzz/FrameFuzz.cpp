// The session's frame reader fed arbitrary bytes as the page's side of the
// connection (a socket pair stands in for TLS; the WebSocket layer above it
// is the real one): it reads a message, refuses it, or meets the end of the
// stream, never crashes or hangs, and a message it reads keeps to its bound.

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/WebSocketRequestHandler.h"

namespace {

// Bounds the time one input takes.
const size_t INPUT_BOUND = 32 * 1024;

void sendAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0) std::abort();
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static Poco::Logger& log = []() -> Poco::Logger& {
        Poco::Logger& quiet = Poco::Logger::get("fuzz.frames");
        quiet.setLevel("none");
        return quiet;
    }();
    if (size > INPUT_BOUND) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int pageSide = pair[1];
    int buffer = 1 << 20;
    ::setsockopt(pageSide, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Everything the page says, then the end of its side of the stream.
    sendAll(pageSide, bytes, size);
    ::shutdown(pageSide, SHUT_WR);
    // The page reads what the service sends (pongs, the close frame), as a
    // browser does; a flood of pings would otherwise fill the socket pair
    // and leave the reader blocked on its pongs.
    std::thread page([pageSide] {
        char sink[4096];
        while (::recv(pageSide, sink, sizeof sink, 0) > 0) {
        }
    });
    {
        // The server side as the handshake leaves it: a WebSocket over the
        // connection's stream, with nothing buffered by the HTTP layer.
        Poco::Net::StreamSocketImpl* stream = new Poco::Net::StreamSocketImpl(pair[0]);
        Poco::Net::StreamSocket connection(stream);
        Poco::Net::HTTPServerSession http(connection, new Poco::Net::HTTPServerParams);
        Poco::Net::WebSocket ws(Poco::Net::StreamSocket(new Poco::Net::WebSocketImpl(stream, http, false)));

        WebSocketRequestHandler session(log);
        bool read = false;
        try {
            read = session.readRequest(log, ws);
        } catch (const Poco::Exception&) {
            // an incomplete frame or the like: the session just ends
        }
        if (session.requestText.size() > static_cast<size_t>(WebSocketRequestHandler::MAX_MESSAGE_SIZE))
            std::abort();
        if (!read && !session.requestText.empty()) std::abort();
        session.closeSession(ws);
    }
    page.join();
    ::close(pageSide);
    return 0;
}
