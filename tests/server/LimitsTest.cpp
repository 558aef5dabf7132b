// Time limits on connections, against the service executable: clients that
// say nothing, or too little too slowly, are cut off once their time is up,
// so that they cannot keep the workers from real requests for long.

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/WebSocketServer.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"

using Clock = std::chrono::steady_clock;

namespace {

// Long enough that what must happen within it (a handshake, a request of a
// few bytes, its answer) does so by a wide margin even in a sanitizer build on
// a loaded machine; every bound below leaves at least half of it spare.
const int REQUEST_TIMEOUT = 6;
// How the log names the two limits: a request's whole time, and the shorter
// time for its head (for a client that has not begun one).
const std::string TIMEOUT_TEXT = std::to_string(REQUEST_TIMEOUT) + " s";
const std::string HEAD_TIMEOUT_TEXT =
    std::to_string(WebSocketServer::connectionLimits(REQUEST_TIMEOUT).head.totalSeconds()) + " s";

// The service with a short request time-out, its log on the console.
std::map<std::string, std::string> settings() {
    return {{"WebSocketServer.requestTimeout", std::to_string(REQUEST_TIMEOUT)},
            {"logging.loggers.root.channel", "console"},
            {"logging.loggers.root.level", "warning"},
            {"logging.channels.console.class", "ConsoleChannel"}};
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One echo request on a connection of its own; the echoed text.
std::string echo(unsigned short port, const std::string& message) {
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, TestServer::clientContext());
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws/echo",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    Poco::Net::WebSocket ws(session, request, response);
    ws.setReceiveTimeout(Poco::Timespan(60, 0));
    ws.sendFrame(message.data(), static_cast<int>(message.size()), Poco::Net::WebSocket::FRAME_TEXT);
    Poco::Buffer<char> answer(0);
    int flags = 0;
    ws.receiveFrame(answer, flags);
    Poco::JSON::Parser parser;
    return parser.parse(std::string(answer.begin(), answer.size()))
        .extract<Poco::JSON::Object::Ptr>()
        ->getObject("data")
        ->getValue<std::string>("echo");
}

// Whether the server has ended the connection (rather than `seconds` passing
// with the connection still open).
bool endedWithin(Poco::Net::StreamSocket& socket, int seconds) {
    socket.setReceiveTimeout(Poco::Timespan(seconds, 0));
    try {
        std::vector<char> buffer(4096);
        for (;;)
            if (socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) <= 0) return true;
    } catch (const Poco::TimeoutException&) {
        return false;
    } catch (const Poco::Exception&) {
        return true;  // reset
    }
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// How often the service's output says `part`, once it says it `expected`
// times (or 10 s have passed).
size_t logged(const ServiceProcess& service, const std::string& part, size_t expected) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    size_t n = count(service.output(), part);
    while (n < expected && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        n = count(service.output(), part);
    }
    return n;
}

}  // namespace

TEST(Limits, SilentClientsHoldBackARequestAtMostTheRequestTimeout) {
    ServiceProcess service(settings());
    ASSERT_TRUE(service.start()) << service.output();
    const unsigned short port = service.port();

    // As many silent connections as there are workers: some never start TLS,
    // some stop after it, some after the upgrade.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> silent;
    for (int i = 0; i < 6; ++i)
        silent.emplace_back(new Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", port)));
    for (int i = 0; i < 5; ++i) {
        auto tls = std::make_unique<Poco::Net::SecureStreamSocket>(
            Poco::Net::SocketAddress("127.0.0.1", port), TestServer::clientContext());
        tls->completeHandshake();
        silent.emplace_back(std::move(tls));
    }
    for (int i = 0; i < 5; ++i)
        silent.emplace_back(new Poco::Net::SecureStreamSocket(TestServer::upgraded(port, "/ws/echo")));

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(echo(port, R"({"real":"request"})"), R"({"real":"request"})");
    const double waited = secondsSince(start);
    // At most until the silent clients' one time-out, counted from their
    // acceptance; a request that waited behind them and then behind their
    // time-out once more (or for ever) would take twice that or longer.
    EXPECT_LT(waited, 2.0 * REQUEST_TIMEOUT) << "a real request waited behind silent clients";

    // The request no longer waits for them: each ends when its own time,
    // counted from its acceptance, is up.
    for (size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE(endedWithin(*silent[i], 2 * REQUEST_TIMEOUT)) << "silent client " << i;
    EXPECT_EQ(logged(service, "closed: no request within " + HEAD_TIMEOUT_TEXT, 11), 11u) << service.output();
    EXPECT_EQ(logged(service, "closed: request not complete within " + TIMEOUT_TEXT, 5), 5u)
        << service.output();
    EXPECT_TRUE(service.running());
}

TEST(Limits, SlowSenderIsServedWithinTheTimeoutAndCutOffBeyondIt) {
    ServiceProcess service(settings());
    ASSERT_TRUE(service.start()) << service.output();

    // Three fragments half a second apart: done well before the time is up.
    Poco::Net::SecureStreamSocket slow = TestServer::upgraded(service.port(), "/ws/echo");
    const std::string parts[] = {R"({"slow":)", R"("but",)", R"("in":"time"})"};
    TestServer::sendAll(slow, TestServer::clientFrame(parts[0], 0x01));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TestServer::sendAll(slow, TestServer::clientFrame(parts[1], 0x00));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TestServer::sendAll(slow, TestServer::clientFrame(parts[2], 0x80));
    int flags = 0;
    std::string answer;
    ASSERT_TRUE(TestServer::readFrame(slow, flags, answer));
    EXPECT_NE(answer.find(R"("echo":"{\"slow\":\"but\",\"in\":\"time\"}")"), std::string::npos) << answer;

    // One byte of a frame every half second: every read makes progress, but
    // the message would take half a minute: it is cut off at its time-out,
    // long before the bound of twice that.
    Poco::Net::SecureStreamSocket trickle = TestServer::upgraded(service.port(), "/ws/echo");
    const Clock::time_point start = Clock::now();
    const std::string frame = TestServer::clientFrame(std::string(60, 'x'));
    bool cut = false;
    try {
        for (char byte : frame) {
            trickle.sendBytes(&byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (secondsSince(start) > 2 * REQUEST_TIMEOUT) break;
        }
    } catch (const Poco::Exception&) {
        cut = true;  // the server has gone
    }
    cut = cut || endedWithin(trickle, 1);
    EXPECT_TRUE(cut);
    EXPECT_LT(secondsSince(start), 2.0 * REQUEST_TIMEOUT);
    EXPECT_EQ(logged(service, "closed: request not complete within " + TIMEOUT_TEXT, 1), 1u)
        << service.output();
}

namespace {

// One refused upgrade (no "Sec-WebSocket-Key") over `socket`, kept alive;
// whether its whole answer (status 400, no body) came back. The status page
// closes its connection after the answer; this answer does not.
bool answerOnSameConnection(Poco::Net::StreamSocket& socket, unsigned short port) {
    const std::string request = "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    try {
        TestServer::sendAll(socket, request);
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        std::string answer;
        char c;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            if (socket.receiveBytes(&c, 1) <= 0) return false;
            answer.push_back(c);
        }
        return answer.compare(0, 12, "HTTP/1.1 400") == 0;
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

TEST(Limits, KeptAliveConnectionCountsItsTimeFromItsLastAnswer) {
    ServiceProcess service(settings());
    ASSERT_TRUE(service.start()) << service.output();
    const unsigned short port = service.port();

    // Four answers on one connection, the last well past the request time-out
    // counted from the connection's start, each within half of it counted
    // from the answer before.
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port),
                                         TestServer::clientContext());
    for (int answer = 0; answer < 4; ++answer) {
        if (answer > 0) std::this_thread::sleep_for(std::chrono::milliseconds(REQUEST_TIMEOUT * 1000 / 2));
        EXPECT_TRUE(answerOnSameConnection(socket, port)) << "answer " << answer << "\n" << service.output();
    }
    // Left idle, it is closed once the keep-alive time is up, as an ordinary
    // end of a kept-alive connection: no warning about a request that was
    // answered.
    const int keepAlive = static_cast<int>(
        WebSocketServer::serverParams(REQUEST_TIMEOUT)->getKeepAliveTimeout().totalSeconds());
    EXPECT_TRUE(endedWithin(socket, keepAlive + REQUEST_TIMEOUT));
    EXPECT_EQ(count(service.output(), "closed:"), 0u) << service.output();
}
