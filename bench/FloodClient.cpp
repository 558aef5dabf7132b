// Waiting connections against a running service on this machine: keeps N
// connections open to 127.0.0.1:PORT that keep the service waiting, and
// opens a new one whenever the service closes one, for a bounded time; then
// closes them all and says how many it opened, how many the service closed
// and after how long, and how many it refused.
//
//   zav_flood --port P [-c 120] [--seconds 60] [--kind tcp|session|nonreader]
//             [--origin ORIGIN] [--path /ws/echo] [--message-file FILE]
//
// Kinds: "tcp" sends nothing at all; "session" completes TLS and the
// WebSocket handshake (as a page of ORIGIN when given) and then sends
// nothing, as a page that leaks WebSockets; "nonreader" sends one request
// message on a session and never reads the answer (its receive window is a
// few kilobytes). Only the loopback address is ever connected to; at most
// 1000 connections, at most 600 seconds.

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long port = 0;
    long connections = 120;
    long seconds = 60;
    std::string kind = "tcp";
    std::string origin;
    std::string path = "/ws/echo";
    std::string message = "{\"data\":\"flood\"}";
};

// One connection held: its socket (a TLS one for sessions) and since when.
struct Held {
    int fd = -1;
    std::unique_ptr<Poco::Net::SecureStreamSocket> tls;
    Clock::time_point since;
};

int openTcp(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A masked client frame (the mask is fixed: nothing here is secret).
std::string clientFrame(const std::string& payload, int flags) {
    static const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string frame(1, static_cast<char>(flags));
    const size_t length = payload.size();
    if (length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < length; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) throw Poco::IOException("nothing sent");
        sent += static_cast<size_t>(n);
    }
}

// Opens one session: TLS, the handshake; for a non-reader, its request. The
// HTTP status of the handshake's answer in `status`; null unless it is 101.
std::unique_ptr<Poco::Net::SecureStreamSocket> openSession(const Options& options,
                                                           Poco::Net::Context::Ptr context, int& status) {
    status = 0;
    Poco::Net::StreamSocket tcp(Poco::Net::SocketAddress::IPv4);
    if (options.kind == "nonreader") tcp.setReceiveBufferSize(4096);
    tcp.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(options.port)),
                Poco::Timespan(10, 0));
    std::unique_ptr<Poco::Net::SecureStreamSocket> socket(
        new Poco::Net::SecureStreamSocket(Poco::Net::SecureStreamSocket::attach(tcp, context)));
    socket->setReceiveTimeout(Poco::Timespan(10, 0));
    socket->completeHandshake();
    std::string request = "GET " + options.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!options.origin.empty()) request += "Origin: " + options.origin + "\r\n";
    sendAll(*socket, request + "\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && socket->receiveBytes(&c, 1) == 1) head.push_back(c);
    if (head.compare(0, 9, "HTTP/1.1 ") == 0) status = std::atoi(head.c_str() + 9);
    if (status != 101) return nullptr;
    if (options.kind == "nonreader") {
        std::string frames;
        const size_t frameSize = 102400;
        for (size_t at = 0; at < options.message.size(); at += frameSize) {
            const size_t length = std::min(frameSize, options.message.size() - at);
            frames +=
                clientFrame(options.message.substr(at, length),
                            (at == 0 ? 0x01 : 0x00) | (at + length == options.message.size() ? 0x80 : 0));
        }
        sendAll(*socket, frames);
    }
    return socket;
}

bool parse(int argc, char** argv, Options& options) {
    if (argc % 2 != 1) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") {
            options.port = std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "-c") {
            options.connections = std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "--seconds") {
            options.seconds = std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "--kind") {
            options.kind = value;
        } else if (name == "--origin") {
            options.origin = value;
        } else if (name == "--path") {
            options.path = value;
        } else if (name == "--message-file") {
            std::ifstream in(value, std::ios::binary);
            if (!in) return false;
            std::ostringstream text;
            text << in.rdbuf();
            options.message = text.str();
        } else {
            return false;
        }
    }
    return options.port > 0 && options.port <= 65535 && options.connections >= 1 &&
           options.connections <= 1000 && options.seconds >= 1 && options.seconds <= 600 &&
           (options.kind == "tcp" || options.kind == "session" || options.kind == "nonreader");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: zav_flood --port P [-c CONNECTIONS (1-1000)] [--seconds S (1-600)]\n"
                     "                 [--kind tcp|session|nonreader] [--origin ORIGIN] [--path /ws/echo]\n"
                     "                 [--message-file FILE]\n");
        return 2;
    }
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                             Poco::Net::Context::VERIFY_NONE, 9, false);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(options.seconds);
    std::vector<Held> held(static_cast<size_t>(options.connections));
    long opened = 0, closedByService = 0, failedToOpen = 0;
    std::map<int, long> refused;  // by HTTP status
    std::vector<double> heldFor;  // seconds each connection the service closed was held
    while (Clock::now() < end) {
        bool refusedNow = false;
        for (Held& one : held) {
            if (one.fd >= 0 || Clock::now() >= end) continue;
            if (options.kind == "tcp") {
                one.fd = openTcp(static_cast<unsigned short>(options.port));
            } else {
                int status = 0;
                try {
                    one.tls = openSession(options, context, status);
                    if (one.tls) one.fd = one.tls->impl()->sockfd();
                } catch (const Poco::Exception&) {
                    one.tls.reset();
                }
                if (!one.tls && status != 0) {
                    ++refused[status];
                    refusedNow = true;
                    continue;
                }
            }
            if (one.fd >= 0) {
                ++opened;
                one.since = Clock::now();
            } else {
                ++failedToOpen;
            }
        }
        std::vector<pollfd> polls;
        // A connection that is not read from reports only its end.
        const short events = options.kind == "nonreader" ? POLLRDHUP : (POLLIN | POLLRDHUP);
        for (const Held& one : held) polls.push_back(pollfd{one.fd, events, 0});
        // Refused or failed opens are retried after a pause, not in a tight loop.
        ::poll(polls.data(), polls.size(), refusedNow ? 200 : 100);
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            heldFor.push_back(std::chrono::duration<double>(Clock::now() - held[i].since).count());
            if (held[i].tls) {
                held[i].tls->close();
                held[i].tls.reset();
            } else {
                ::close(held[i].fd);
            }
            held[i].fd = -1;
            ++closedByService;
        }
    }
    for (Held& one : held) {
        if (one.tls)
            one.tls->close();
        else if (one.fd >= 0)
            ::close(one.fd);
    }
    std::printf(
        "%s connections %ld held for %ld s: opened %ld, closed by the service %ld, failed to open %ld",
        options.kind.c_str(), options.connections, options.seconds, opened, closedByService, failedToOpen);
    for (const auto& [status, count] : refused) std::printf(", refused with %d: %ld", status, count);
    std::printf("\n");
    if (!heldFor.empty()) {
        std::sort(heldFor.begin(), heldFor.end());
        std::printf("held until the service closed them: p50 %.1f s, min %.1f s, max %.1f s\n",
                    heldFor[heldFor.size() / 2], heldFor.front(), heldFor.back());
    }
    Poco::Net::uninitializeSSL();
    return 0;
}
