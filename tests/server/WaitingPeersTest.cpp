// Peers that keep a connection without being served: sessions that say
// nothing, clients that do not read their answer, pages that open more
// sessions than they use. None of them may keep a request of someone else
// from being answered, and each is dropped when the deadline of the phase it
// is stuck in passes.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/WebSocketRequestHandler.h"
#include "server/fixtures/TestServer.h"

namespace {

BoundedHTTPServer::Limits limits(int headSeconds, int requestSeconds) {
    BoundedHTTPServer::Limits limits;
    limits.head = Poco::Timespan(headSeconds, 0);
    limits.request = Poco::Timespan(requestSeconds, 0);
    return limits;
}

// The warnings the test servers log, kept while alive (each test runs in a
// process of its own, so no other test writes to the same logger meanwhile).
class Warnings {
public:
    Warnings() : _lines(new Lines), _logger(Poco::Logger::get("ZAVorori.test")) {
        _previous = _logger.getChannel();
        _level = _logger.getLevel();
        _logger.setChannel(_lines);
        _logger.setLevel(Poco::Message::PRIO_WARNING);
    }
    ~Warnings() {
        _logger.setChannel(_previous);
        _logger.setLevel(_level);
    }
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    // How many lines say `part`.
    size_t count(const std::string& part) { return _lines->count(part); }

private:
    class Lines : public Poco::Channel {
    public:
        void log(const Poco::Message& message) override {
            std::lock_guard<std::mutex> guard(_lock);
            _lines.push_back(message.getText());
        }
        size_t count(const std::string& part) {
            std::lock_guard<std::mutex> guard(_lock);
            size_t n = 0;
            for (const std::string& line : _lines) n += line.find(part) != std::string::npos;
            return n;
        }

    private:
        std::mutex _lock;
        std::vector<std::string> _lines;
    };

    Poco::AutoPtr<Lines> _lines;
    Poco::Logger& _logger;
    Poco::Channel::Ptr _previous;
    int _level;
};

// Waits (at most a minute) until `done` holds; whether it does.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A request message of the largest size whose echo is twice as long: every
// "/" of it comes back as "\/".
std::string slashes() {
    std::string message = R"({"p":")";
    message += std::string(WebSocketRequestHandler::MAX_MESSAGE_SIZE - message.size() - 2, '/');
    return message + "\"}";
}

// Sends `message` in frames of the largest size a session takes.
void sendMessage(Poco::Net::StreamSocket& socket, const std::string& message) {
    const size_t frameSize = WebSocketRequestHandler::FIRST_FRAME_SIZE;
    std::string frames;
    for (size_t at = 0; at < message.size(); at += frameSize) {
        const size_t length = std::min(frameSize, message.size() - at);
        const int flags = (at == 0 ? 0x01 : 0x00) | (at + length == message.size() ? 0x80 : 0x00);
        frames += TestServer::clientFrame(message.substr(at, length), flags);
    }
    TestServer::sendAll(socket, frames);
}

// A session on `port` whose client takes in only a few kilobytes: what the
// service sends beyond them stays with the service.
Poco::Net::SecureStreamSocket nonReader(Poco::UInt16 port) {
    Poco::Net::StreamSocket tcp(Poco::Net::SocketAddress::IPv4);
    tcp.setReceiveBufferSize(4096);
    tcp.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    Poco::Net::SecureStreamSocket socket =
        Poco::Net::SecureStreamSocket::attach(tcp, TestServer::clientContext());
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    socket.completeHandshake();
    TestServer::sendAll(socket, TestServer::upgradeRequest("/ws/echo"));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1) head.push_back(c);
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) throw Poco::IOException("no upgrade: " + head);
    return socket;
}

// The status of the answer to an upgrade request on a connection of its own
// (0 when none came), with `headers` added; the connection stays open in
// `kept` when the session was opened.
int upgradeStatus(Poco::UInt16 port, const std::string& headers,
                  std::vector<Poco::Net::SecureStreamSocket>& kept) {
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port),
                                         TestServer::clientContext());
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    TestServer::sendAll(socket, TestServer::upgradeRequest("/ws/echo", "13", headers));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1) head.push_back(c);
    const int status = TestServer::parseReply(head).status;
    if (status == 101) kept.push_back(socket);
    return status;
}

}  // namespace

TEST(WaitingPeers, SilentSessionsDoNotDelayARequest) {
    // More silent sessions than there are workers, and deadlines far beyond
    // the test: a session that held a worker until its deadline would keep
    // the request out for two minutes.
    TestServer server(limits(120, 120), 16);
    std::vector<Poco::Net::SecureStreamSocket> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(server.upgraded("/ws/echo"));

    const std::string answer = server.request("/ws/echo", R"({"while":"others wait"})");
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
    // Answered while every silent session is still held, not after they
    // were dropped.
    EXPECT_EQ(server.expiredConnections(), 0u);

    // And the silent sessions are still served once they speak.
    for (size_t i = 0; i < 3; ++i) {
        TestServer::sendAll(silent[i], TestServer::clientFrame(R"({"late":1})"));
        int flags = 0;
        std::string payload;
        ASSERT_TRUE(TestServer::readFrame(silent[i], flags, payload));
        EXPECT_EQ(flags, 0x81);
        EXPECT_NE(payload.find(R"("echo":"{\"late\":1}")"), std::string::npos) << payload;
    }
}

TEST(WaitingPeers, AClientThatDoesNotReadItsAnswerIsDroppedAtTheSendDeadlineWhileOthersAreServed) {
    Warnings warnings;
    // One worker: a client that held it while its answer waited to be taken
    // would keep every other request out until then.
    const int requestSeconds = 6;
    TestServer server(limits(requestSeconds, requestSeconds), 1);
    Poco::Net::SecureStreamSocket stuck = nonReader(server.port());
    sendMessage(stuck, slashes());
    // Its answer is ready once the worker has made it; an echo after it
    // finds the worker free.
    const std::string answer = server.request("/ws/echo", R"({"next":"in line"})");
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
    EXPECT_EQ(server.expiredConnections(), 0u) << "the client that does not read was dropped first";

    // The answer is not taken: once its deadline passes, the connection goes.
    ASSERT_TRUE(eventually([&] { return server.expiredConnections() == 1; }));
    EXPECT_EQ(warnings.count("closed: answer not read within " + std::to_string(requestSeconds) + " s"), 1u);
    // What the client finds when it reads at last: part of the answer, then the end.
    std::string got = TestServer::readAll(stuck, 30);
    EXPECT_LT(got.size(), 2 * WebSocketRequestHandler::MAX_MESSAGE_SIZE);
}

TEST(WaitingPeers, SessionsArePlacesOfAPageOrOfTheLocalProgramsAndAreFew) {
    TestServer& server = TestServer::shared();
    std::vector<Poco::Net::SecureStreamSocket> kept;
    const std::string page = "Origin: http://localhost:8000\r\n";
    const std::string otherPage = "Origin: http://127.0.0.1:5173\r\n";
    // One page: its places, then no more.
    for (int i = 0; i < BoundedHTTPServer::Limits().pageSessions; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(upgradeStatus(server.port(), page, kept), 101);
    }
    EXPECT_EQ(upgradeStatus(server.port(), page, kept), 503);
    // The same page written in other letter cases is the same page.
    EXPECT_EQ(upgradeStatus(server.port(), "Origin: HTTP://LocalHost:8000\r\n", kept), 503);
    // Another page, and programs, have places of their own.
    EXPECT_EQ(upgradeStatus(server.port(), otherPage, kept), 101);
    for (int i = 0; i < BoundedHTTPServer::Limits().programSessions; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(upgradeStatus(server.port(), "", kept), 101);
    }
    EXPECT_EQ(upgradeStatus(server.port(), "", kept), 503);
    // A session that ends gives its place back.
    kept.front().close();
    kept.erase(kept.begin());
    EXPECT_TRUE(eventually([&] {
        std::vector<Poco::Net::SecureStreamSocket> more;
        const bool opened = upgradeStatus(server.port(), page, more) == 101;
        kept.insert(kept.end(), more.begin(), more.end());
        return opened;
    }));
}

TEST(WaitingPeers, AllSessionsTogetherAreBounded) {
    BoundedHTTPServer::Limits bounds = limits(120, 120);
    bounds.pageSessions = 3;
    bounds.programSessions = 3;
    bounds.sessions = 5;
    TestServer server(bounds, 2);
    std::vector<Poco::Net::SecureStreamSocket> kept;
    const struct {
        const char* origin;
        int status;
    } steps[] = {
        {"", 101},
        {"", 101},
        {"http://localhost:1", 101},
        {"http://localhost:2", 101},
        {"http://localhost:3", 101},
        {"http://localhost:4", 503},  // a page of its own, but every place is taken
        {"", 503},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.origin) + " after " + std::to_string(kept.size()));
        const std::string header = *step.origin ? std::string("Origin: ") + step.origin + "\r\n" : "";
        EXPECT_EQ(upgradeStatus(server.port(), header, kept), step.status);
    }
    // The status page is no session: it is still served.
    EXPECT_EQ(server.get("/").status, 200);
}

namespace {

// Whether the server ends the connection (rather than a minute passing).
bool ended(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    try {
        std::vector<char> buffer(65536);
        for (;;)
            if (socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) <= 0) return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    } catch (const Poco::Exception&) {
        return true;  // reset
    }
}

}  // namespace

TEST(WaitingPeers, EveryPhaseHasADeadlineAndSaysWhichItMissed) {
    Warnings warnings;
    // Long enough for the client that does not read to send its megabyte
    // and have its answer made in a sanitizer build on a loaded machine.
    TestServer server(limits(2, 6), 2);
    const std::string head = "closed: no request within 2 s";
    const std::string message = "closed: request not complete within 6 s";
    const std::string answer = "closed: answer not read within 6 s";
    const std::string none;
    struct Case {
        const char* phase;
        std::function<Poco::Net::StreamSocket()> open;
        const std::string& said;
    };
    const std::string frame = TestServer::clientFrame(std::string(100, 'x'));
    const Case cases[] = {
        {"silent, no TLS", [&] { return server.openTcp(); }, head},
        {"a TLS handshake begun",
         [&] {
             Poco::Net::StreamSocket s = server.openTcp();
             TestServer::sendAll(s, std::string("\x16\x03\x01", 3));
             return s;
         },
         head},
        {"TLS, no request head", [&] { return Poco::Net::StreamSocket(server.openTls()); }, head},
        {"half a request head",
         [&] {
             Poco::Net::SecureStreamSocket s = server.openTls();
             TestServer::sendAll(s, "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
             return Poco::Net::StreamSocket(s);
         },
         head},
        {"a session, no message", [&] { return Poco::Net::StreamSocket(server.upgraded("/ws/echo")); },
         message},
        {"half a frame",
         [&] {
             Poco::Net::SecureStreamSocket s = server.upgraded("/ws/echo");
             TestServer::sendAll(s, frame.substr(0, 20));
             return Poco::Net::StreamSocket(s);
         },
         message},
        {"a message without its last fragment",
         [&] {
             Poco::Net::SecureStreamSocket s = server.upgraded("/ws/echo");
             TestServer::sendAll(s, TestServer::clientFrame("{", 0x01));
             return Poco::Net::StreamSocket(s);
         },
         message},
        {"an answer not read",
         [&] {
             Poco::Net::SecureStreamSocket s = nonReader(server.port());
             sendMessage(s, slashes());
             return Poco::Net::StreamSocket(s);
         },
         answer},
        {"a close frame not answered: an ordinary end",
         [&] {
             Poco::Net::SecureStreamSocket s = server.upgraded("/ws/echo");
             TestServer::sendAll(s, TestServer::clientFrame("{}"));
             int flags = 0;
             std::string payload;
             TestServer::readFrame(s, flags, payload);  // the answer; the close frame follows
             return Poco::Net::StreamSocket(s);
         },
         none},
    };
    std::vector<Poco::Net::StreamSocket> sockets;
    for (const Case& c : cases) sockets.push_back(c.open());
    // The log first: a client that read its socket now would take its answer.
    size_t expired = 0;
    for (const std::string& said : {head, message, answer}) {
        SCOPED_TRACE(said);
        size_t expected = 0;
        for (const Case& c : cases) expected += c.said == said;
        expired += expected;
        EXPECT_TRUE(eventually([&] { return warnings.count(said) >= expected; }));
        EXPECT_EQ(warnings.count(said), expected);
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(cases[i].phase);
        EXPECT_TRUE(ended(sockets[i]));
    }
    EXPECT_EQ(server.expiredConnections(), expired);
    EXPECT_EQ(warnings.count("closed:"), expired) << "an ordinary end is no warning, and none is said twice";
}
