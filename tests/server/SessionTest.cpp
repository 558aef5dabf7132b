// WebSocket sessions over real TLS connections on 127.0.0.1.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "server/WebSocketRequestHandler.h"
#include "server/fixtures/TestServer.h"
#include "services/Reply.h"

using Poco::JSON::Object;

namespace {

// Every test here talks to the one server that TestServer::shared() returns, so damage done by one
// test can surface in a later one.
TestServer& server() { return TestServer::shared(); }

// Throws when the text is not JSON or its outermost value is not an object. A bad answer thus ends
// the test with an exception instead of a failed comparison.
Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

// The shape 2017-03-01T14:05:09+08:00.
bool isLocalTime(const std::string& text) {
    // In the shape, d stands for a digit and + for either sign; any other character must match
    // itself. Only the form is checked: 99:99:99 would pass as a time.
    const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
    // The sizes are compared first because the loop indexes text by positions in the shape.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd'   ? (text[i] >= '0' && text[i] <= '9')
                  : shape[i] == '+' ? (text[i] == '+' || text[i] == '-')
                                    : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// An empty answer becomes a readable placeholder, so a comparison fails with that text instead of
// the parser throwing. An answer without a data object still throws.
std::string echoOf(const std::string& answer) {
    if (answer.empty()) return "(no answer)";
    return parse(answer)->getObject("data")->getValue<std::string>("echo");
}

// Makes a request of its own and compares the echo. Tests call it after doing something hostile,
// since a server that died or hung would show only on the next request.
void expectServiceStillServes() {
    EXPECT_EQ(echoOf(server().request("/ws/echo", R"({"alive":1})")), R"({"alive":1})");
}

// Sends the upgrade request and waits for the 101 head, so that what is sent
// next arrives after the handshake.
Poco::Net::SecureStreamSocket openSession(const std::string& path) { return server().upgraded(path); }

}  // namespace

TEST(Session, EchoAnswersWithTheMessageAsReceived) {
    // The tab between the members is whitespace that parsing and writing the JSON again would
    // lose, so an echo that still has it was made from the received text.
    const std::string message = "{\"m\":\"a/b \\\"q\\\" 中文\",\t\"n\":1}";
    // A raw string, so these are the bytes on the wire: the quotes are escaped, the slash becomes
    // \/, the tab becomes \t, and the Chinese characters stay as they are. It stops where the
    // transaction time begins, which cannot be known beforehand.
    const std::string expected =
        R"({"data":{"echo":"{\"m\":\"a\/b \\\"q\\\" 中文\",\t\"n\":1}","func":"echo"},"success":true,"transaction":")";
    std::string answer = server().request("/ws/echo", message);
    // Fatal, because cutting off the expected length below is meaningless, and can throw, when the
    // answer does not begin with it.
    ASSERT_EQ(answer.compare(0, expected.size(), expected), 0) << answer;
    std::string rest = answer.substr(expected.size());
    // Without two characters here, size() - 2 would wrap around to a huge position.
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.substr(rest.size() - 2), "\"}");
    EXPECT_TRUE(isLocalTime(rest.substr(0, rest.size() - 2))) << answer;
}

TEST(Session, TimeAnswersWithTheLocalTimeAndIgnoresMembers) {
    for (const char* message : {"{}", R"({"type":"2","slot":"x","data":"ignored"})"}) {
        // The answer's time lies somewhere between these two readings. If the second changes
        // during the request, say from 100 to 101, the loop below accepts the text of either.
        std::time_t before = std::time(nullptr);
        Object::Ptr result = parse(server().request("/ws/time", message));
        std::time_t after = std::time(nullptr);
        Object::Ptr data = result->getObject("data");
        ASSERT_TRUE(data) << message;
        // Exactly func and ts: nothing from the request is carried over into the answer.
        EXPECT_EQ(data->size(), 2u);
        EXPECT_EQ(data->getValue<std::string>("func"), "time");
        std::string ts = data->getValue<std::string>("ts");
        bool now = false;
        for (std::time_t t = before; t <= after; ++t) now = now || ts == Reply::localTimeText(t);
        EXPECT_TRUE(now) << ts;
        EXPECT_TRUE(result->getValue<bool>("success"));
        EXPECT_FALSE(result->has("error"));
        EXPECT_FALSE(result->has("messages"));
    }
}

TEST(Session, PathsMatchOnlyExactly) {
    // The query, letter case, a trailing slash and even a bare question mark all count as part of
    // the path, and the answer repeats the path whole.
    for (const char* path : {"/ws/unknown", "/ws/echo?x=1", "/ws/Echo", "/ws/echo/", "/ws/time?", "/"})
        EXPECT_EQ(server().request(path, "{}"), std::string("Service not implemented:") + path);
}

TEST(Session, HandshakeErrors) {
    // A well-formed key, so that the handwritten requests using it fail for the header they lack
    // and not for the key.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        // Whether the answer must name version 13. That is expected for a wrong version, but not
        // when the client gave none.
        bool versionHeader;
    } cases[] = {
        {"version 8", TestServer::upgradeRequest("/ws/echo", "8"), 400, true},
        {"no version", TestServer::upgradeRequest("/ws/echo", ""), 400, false},
        {"no key",
         "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         400, false},
        {"no Connection: Upgrade",
         "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         400, false},
        {"no Host",  // no session; the HTTP framework answers for the handler that gave up
         "GET /ws/echo HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         500, false},
        {"mixed-case upgrade", TestServer::upgradeRequest("/ws/echo", "13", "Upgrade: WebSocket\r\n"), 101,
         false},
    };
    for (const Case& c : cases) {
        TestServer::Reply reply = server().exchange({c.request});
        EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
        // Comparing with the flag checks both ways: the header must be there for version 8 and
        // absent in the other cases. The line breaks on both sides make it match a whole header
        // line.
        EXPECT_EQ(reply.head.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos, c.versionHeader)
            << c.name << "\n"
            << reply.head;
        if (c.status == 400) {
            EXPECT_NE(reply.head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.name;
        }
        // This holds for the 101 case too: the client sends no message after the handshake, so no
        // frame comes back.
        EXPECT_TRUE(reply.frames.empty()) << c.name;
    }
}

TEST(Session, MessagesThatGetNoResult) {
    // Valid JSON that is not an object fares like broken JSON. The last message is a proper
    // object, but 1e300 is beyond the range of every integer type.
    for (const char* message : {"", "[1,2]", "not json", "{\"a\":", "\"text\"", R"({"slot":1e300})"}) {
        // An empty string says only that no text came. The second exchange looks at the frames
        // themselves, to tell an orderly close from a dropped connection.
        EXPECT_EQ(server().request("/ws/echo", message), "") << message;
        // The session still ends as every session does: with a close frame.
        TestServer::Reply ended =
            server().exchange({TestServer::upgradeRequest("/ws/echo") + TestServer::clientFrame(message)});
        EXPECT_TRUE(ended.texts().empty()) << message;
        EXPECT_EQ(ended.closeStatus(), 1000) << message;
    }
    // A connection that ends right after the handshake.
    TestServer::Reply reply = server().exchange({TestServer::upgradeRequest("/ws/echo")});
    EXPECT_EQ(reply.status, 101);
    // Not even a close frame, unlike the empty message above, which does get one with status 1000.
    EXPECT_TRUE(reply.frames.empty());
    expectServiceStillServes();
}

TEST(Session, FramesAlreadyArrivedAreJoined) {
    // Neither half is valid JSON alone, so an echo of {"a":"x","b":"y"} can come only from joining
    // them.
    const std::string first = R"({"a":"x",)";
    const std::string second = R"("b":"y"})";
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    const std::string frame1 = TestServer::clientFrame(first);
    const std::string frame2 = TestServer::clientFrame(second);

    // Everything in one TLS record: the frames come with the request head.
    TestServer::Reply together = server().exchange({upgrade + frame1 + frame2});
    // Each frame its own TLS record: the second still waits undecrypted on the
    // socket when the first has been read.
    TestServer::Reply records = server().exchange({upgrade, frame1, frame2});
    // A message in two fragments (no FIN, then a continuation frame).
    TestServer::Reply fragments = server().exchange(
        {upgrade + TestServer::clientFrame(first, 0x01) + TestServer::clientFrame(second, 0x80)});
    for (const auto& named :
         {std::make_pair("one record", &together), std::make_pair("three records", &records),
          std::make_pair("fragments", &fragments)}) {
        // Two texts would mean that each frame had been treated as a message of its own.
        EXPECT_EQ(named.second->texts().size(), 1u) << named.first;
        // A plain condition instead of a fatal assertion, so that one failed delivery does not
        // keep the others from being checked.
        if (named.second->texts().size() == 1) {
            EXPECT_EQ(echoOf(named.second->texts()[0]), first + second) << named.first;
        }
        EXPECT_EQ(named.second->closeStatus(), 1000) << named.first;
    }

    // Both frames in one TLS record after the handshake: the second is already
    // decrypted and buffered when the first has been read.
    Poco::Net::SecureStreamSocket socket = openSession("/ws/echo");
    std::string both = frame1 + frame2;
    socket.sendBytes(both.data(), static_cast<int>(both.size()));
    TestServer::endSending(socket);
    // openSession has already consumed the real 101 head, so a minimal one is put in front to give
    // parseReply a complete reply.
    TestServer::Reply buffered = TestServer::parseReply("HTTP/1.1 101\r\n\r\n" + TestServer::readAll(socket));
    ASSERT_EQ(buffered.texts().size(), 1u) << "one record after the handshake";
    EXPECT_EQ(echoOf(buffered.texts()[0]), first + second);
}

TEST(Session, ControlFramesAddNothingToTheMessage) {
    const std::string message = R"({"k":"v"})";
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    // The payload is status 1000 (0x03E8, high byte first) and the reason bye. The literal is
    // split because the b would otherwise be read as another digit of the hex escape. 0x88 is FIN
    // with opcode 8, close.
    const std::string close = TestServer::clientFrame(std::string("\x03\xE8"
                                                                  "bye",
                                                                  5),
                                                      0x88);
    const std::string ping = TestServer::clientFrame("ping", 0x89);
    // The control frame goes out together with the message, so it is at hand while the server
    // looks for more frames to join. Its payload must not end up in the echo.
    for (const std::string& after : {close, ping}) {
        TestServer::Reply reply = server().exchange({upgrade + TestServer::clientFrame(message) + after});
        ASSERT_EQ(reply.texts().size(), 1u);
        EXPECT_EQ(echoOf(reply.texts()[0]), message);
        EXPECT_EQ(reply.closeStatus(), 1000);
    }
}

TEST(Session, FirstFrameLimit) {
    // Builds a JSON message of exactly the given size: 6 characters in front, 2 behind, the rest
    // x. For 100 that is 6 + 92 + 2. A size below 8 would wrap around.
    auto sized = [](size_t size) {
        std::string message = R"({"p":")";
        message += std::string(size - message.size() - 2, 'x');
        return message + "\"}";
    };
    // The limit is inclusive and counts the payload without the frame header: this size is echoed,
    // one byte more gets no text.
    const std::string largest = sized(WebSocketRequestHandler::FIRST_FRAME_SIZE);
    EXPECT_EQ(echoOf(server().request("/ws/echo", largest)), largest);
    EXPECT_EQ(server().request("/ws/echo", sized(WebSocketRequestHandler::FIRST_FRAME_SIZE + 1)), "");
    EXPECT_EQ(server().request("/ws/echo", sized(4 * 1024 * 1024)), "");
    // A header that announces 2^62 bytes and sends none of them.
    std::string huge("\x81\xFF\x40\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
    TestServer::Reply refused = server().exchange({TestServer::upgradeRequest("/ws/echo") + huge});
    EXPECT_TRUE(refused.texts().empty());
    // Since the payload never comes, this status must have been decided from the header alone.
    EXPECT_EQ(refused.closeStatus(), 1009) << "message too big";
    expectServiceStillServes();
}

TEST(Session, BadInputNeverStopsTheService) {
    // Not TLS at all.
    for (const std::string& garbage :
         {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("\x16\x03\x01\xFF\xFF garbage", 14),
          std::string(3000, '\0')}) {
        Poco::Net::StreamSocket socket = server().openTcp();
        socket.sendBytes(garbage.data(), static_cast<int>(garbage.size()));
        // What comes back does not matter, so it is dropped; the test is whether the next client
        // is served.
        TestServer::readAll(socket, 10);
        expectServiceStillServes();
    }
    // TLS, then garbage instead of HTTP or instead of frames.
    for (const std::vector<std::string>& pieces : std::vector<std::vector<std::string>>{
             {std::string("\x00\x01\x02 nonsense\r\n\r\n", 16)},
             {"GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n"},
             {TestServer::upgradeRequest("/ws/echo") + std::string("\x81\x05{}{}{", 7)},  // unmasked frame
             {TestServer::upgradeRequest("/ws/echo") + std::string("\x8F\x80\x00\x00\x00\x00", 6)},
         }) {
        // Checking after each input shows which one did the harm. The last is a masked, empty
        // frame with opcode 15, which the WebSocket standard reserves.
        server().exchange(pieces);
        expectServiceStillServes();
    }
}

TEST(Session, HalfOpenConnectionsDoNotBlockOthers) {
    // Four clients stall at different stages: before TLS, after it, within the request head and
    // within a frame. All stay open while another client is served.
    Poco::Net::StreamSocket silentTcp = server().openTcp();
    Poco::Net::SecureStreamSocket silentTls = server().openTls();
    Poco::Net::SecureStreamSocket halfRequest = server().openTls();
    std::string part = "GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    halfRequest.sendBytes(part.data(), static_cast<int>(part.size()));
    Poco::Net::SecureStreamSocket halfFrame = openSession("/ws/echo");
    // The header and mask of a 100-byte message take 6 bytes, so 14 bytes of payload are sent and
    // the server is left waiting for 86.
    std::string frame = TestServer::clientFrame(std::string(100, 'x')).substr(0, 20);
    halfFrame.sendBytes(frame.data(), static_cast<int>(frame.size()));

    expectServiceStillServes();

    // The half-sent frame is given up when its sender goes away: no result.
    TestServer::endSending(halfFrame);
    EXPECT_TRUE(
        TestServer::parseReply("HTTP/1.1 101\r\n\r\n" + TestServer::readAll(halfFrame)).frames.empty());
    silentTcp.close();
    silentTls.close();
    halfRequest.close();
    expectServiceStillServes();
}

TEST(Session, SixteenClientsAtOnce) {
    const int clients = 16, rounds = 4;
    // Sized before the threads start and never resized, so each thread can append to its own
    // element without a lock.
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([i, &failures] {
            for (int r = 0; r < rounds; ++r) {
                // Client and round make each message unique, so an answer delivered to the wrong
                // session is noticed.
                std::string message =
                    "{\"client\":" + std::to_string(i) + ",\"round\":" + std::to_string(r) + "}";
                // An exception that left the thread function would terminate the whole test
                // program.
                try {
                    std::string echo = echoOf(server().request("/ws/echo", message));
                    if (echo != message) failures[i] += "got " + echo + " for " + message + "\n";
                } catch (const std::exception& e) {
                    failures[i] += std::string(e.what()) + "\n";
                }
            }
        });
    }
    // The failures may be read only after every thread has been joined.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}
