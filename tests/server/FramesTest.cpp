// How a session reads its request message from frames, over real TLS
// connections: fragments joined up to the final one however they arrive,
// control frames between them, the limits, protocol errors, and the close
// frame that ends every session.

#include <Poco/Buffer.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include "server/WebSocketRequestHandler.h"
#include "server/fixtures/TestServer.h"

using Poco::Net::WebSocket;

namespace {

TestServer& server() { return TestServer::shared(); }

std::string echoOf(const std::string& answer) {
    if (answer.empty()) return "(no answer)";
    Poco::JSON::Parser parser;
    return parser.parse(answer).extract<Poco::JSON::Object::Ptr>()->getObject("data")->getValue<std::string>(
        "echo");
}

std::string frame(const std::string& payload, int flags) { return TestServer::clientFrame(payload, flags); }

// A client frame without a mask (a short one).
std::string unmasked(const std::string& payload, int flags) {
    return std::string(1, static_cast<char>(flags)) + static_cast<char>(payload.size()) + payload;
}

// Reads the next frame; "(none)" when the connection ended.
std::string next(Poco::Net::StreamSocket& socket, int& flags) {
    std::string payload;
    if (!TestServer::readFrame(socket, flags, payload)) return "(none)";
    return payload;
}

// A JSON object text of exactly `size` bytes.
std::string messageOfSize(size_t size) {
    std::string message = R"({"p":")";
    message += std::string(size - message.size() - 2, 'x');
    return message + "\"}";
}

// Sends `message` in frames of the largest size a session takes; the first
// frame of the answer.
std::string sendInFrames(const std::string& message, int& answerFlags) {
    std::unique_ptr<WebSocket> ws = server().connect("/ws/echo");
    const size_t frameSize = WebSocketRequestHandler::FIRST_FRAME_SIZE;
    for (size_t at = 0; at < message.size(); at += frameSize) {
        const size_t length = std::min(frameSize, message.size() - at);
        const int flags = (at == 0 ? WebSocket::FRAME_OP_TEXT : WebSocket::FRAME_OP_CONT) |
                          (at + length == message.size() ? WebSocket::FRAME_FLAG_FIN : 0);
        ws->sendFrame(message.data() + at, static_cast<int>(length), flags);
    }
    Poco::Buffer<char> answer(0);
    const int n = ws->receiveFrame(answer, answerFlags);
    return std::string(answer.begin(), static_cast<size_t>(std::max(n, 0)));
}

int statusOf(const std::string& closePayload) {
    if (closePayload.size() < 2) return -1;
    return (static_cast<unsigned char>(closePayload[0]) << 8) | static_cast<unsigned char>(closePayload[1]);
}

}  // namespace

TEST(Frames, FragmentsThatArriveWithGapsAreWaitedFor) {
    // Each ping is answered only once the server has read everything sent
    // before it, so every fragment arrives while the server waits for more.
    Poco::Net::SecureStreamSocket socket = server().upgraded("/ws/echo");
    const std::string parts[] = {R"({"a":"first",)", R"("b":"second",)", R"("c":"third"})"};
    struct Step {
        std::string bytes;
        const char* ping;
    } steps[] = {
        {frame(parts[0], 0x01), "p1"},
        {frame("", 0x00), "p2"},  // an empty middle fragment
        {frame(parts[1], 0x00), "p3"},
        {frame("unasked", 0x8A), "p4"},  // a pong nobody asked for is ignored
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ping);
        TestServer::sendAll(socket, step.bytes + frame(step.ping, 0x89));
        int flags = 0;
        const std::string pong = next(socket, flags);
        EXPECT_EQ(flags, 0x8A) << "a pong, not an answer to half a message: " << pong;
        EXPECT_EQ(pong, step.ping);
    }
    TestServer::sendAll(socket, frame(parts[2], 0x80));
    int flags = 0;
    const std::string answer = next(socket, flags);
    EXPECT_EQ(flags, 0x81);
    EXPECT_EQ(echoOf(answer), parts[0] + parts[1] + parts[2]);
    const std::string close = next(socket, flags);
    EXPECT_EQ(flags, 0x88);
    EXPECT_EQ(statusOf(close), 1000);
}

TEST(Frames, MessagesThatArriveTogether) {
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    const std::string a = R"({"a":1,)", b = R"("b":2,)", c = R"("c":3})";
    const struct {
        const char* what;
        std::string bytes;
        std::string echo;
        std::vector<std::string> pongs;
    } cases[] = {
        {"three fragments", frame(a, 0x01) + frame(b, 0x00) + frame(c, 0x80), a + b + c, {}},
        {"a ping between fragments",
         frame(a, 0x01) + frame("hi", 0x89) + frame(b + c, 0x80),
         a + b + c,
         {"hi"}},
        {"a whole message, then one in fragments",
         frame(a, 0x81) + frame(b, 0x01) + frame(c, 0x80),
         a + b + c,
         {}},
        {"an empty message before one with content", frame("", 0x81) + frame(a + b + c, 0x81), a + b + c, {}},
        {"a close after the message", frame(a + b + c, 0x81) + frame("\x03\xE8", 0x88), a + b + c, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer::Reply reply = server().exchange({upgrade + c.bytes});
        ASSERT_EQ(reply.texts().size(), 1u);
        EXPECT_EQ(echoOf(reply.texts()[0]), c.echo);
        EXPECT_EQ(reply.framesOf(WebSocket::FRAME_OP_PONG), c.pongs);
        EXPECT_EQ(reply.closeStatus(), 1000);
    }
}

TEST(Frames, JoinedMessageBound) {
    const size_t bound = WebSocketRequestHandler::MAX_MESSAGE_SIZE;
    const size_t frameSize = WebSocketRequestHandler::FIRST_FRAME_SIZE;
    for (size_t size : {bound, bound + 1}) {
        SCOPED_TRACE(size);
        const std::string message = messageOfSize(size);
        std::unique_ptr<WebSocket> ws = server().connect("/ws/echo");
        for (size_t at = 0; at < message.size(); at += frameSize) {
            const size_t length = std::min(frameSize, message.size() - at);
            const bool last = at + length == message.size();
            const int flags = (at == 0 ? WebSocket::FRAME_OP_TEXT : WebSocket::FRAME_OP_CONT) |
                              (last ? WebSocket::FRAME_FLAG_FIN : 0);
            ws->sendFrame(message.data() + at, static_cast<int>(length), flags);
        }
        Poco::Buffer<char> answer(0);
        int flags = 0;
        const int n = ws->receiveFrame(answer, flags);
        if (size <= bound) {
            ASSERT_EQ(flags & WebSocket::FRAME_OP_BITMASK, WebSocket::FRAME_OP_TEXT);
            EXPECT_EQ(echoOf(std::string(answer.begin(), static_cast<size_t>(n))), message);
        } else {
            ASSERT_EQ(flags & WebSocket::FRAME_OP_BITMASK, WebSocket::FRAME_OP_CLOSE)
                << "an answer to a message over the bound";
            EXPECT_EQ(statusOf(std::string(answer.begin(), static_cast<size_t>(n))), 1009);
        }
    }
}

TEST(Frames, ProtocolErrorsEndTheSessionWithoutAnAnswer) {
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a continuation with no message begun", frame("{}", 0x80)},
        {"a new message inside a fragmented one", frame("{", 0x01) + frame("}", 0x81)},
        {"an unknown data opcode", frame("{}", 0x83)},
        {"an unknown control opcode", frame("x", 0x8B)},
        {"a reserved bit", frame("{}", 0xC1)},
        {"a fragmented ping", frame("{", 0x01) + frame("p", 0x09) + frame("}", 0x80)},
        {"a ping longer than 125 bytes", frame(std::string(126, 'p'), 0x89) + frame("{}", 0x81)},
        {"an unmasked message", unmasked("{}", 0x81)},
        {"an unmasked last fragment", frame("{", 0x01) + unmasked("}", 0x80)},
        {"an unmasked ping", unmasked("p", 0x89) + frame("{}", 0x81)},
        {"an unmasked empty message", unmasked("", 0x81) + frame("{}", 0x81)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer::Reply reply = server().exchange({upgrade + c.bytes});
        EXPECT_TRUE(reply.texts().empty());
        EXPECT_EQ(reply.closeStatus(), 1002);
    }
    EXPECT_EQ(echoOf(server().request("/ws/echo", "{}")), "{}");
}

TEST(Frames, ARunOfEmptyFragmentsIsRefused) {
    // A few empty middle fragments are a message like any other; a run of
    // them is not what a page sends.
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    std::string run = frame("{\"a\":", 0x01);
    for (int i = 0; i < WebSocketRequestHandler::MAX_EMPTY_FRAGMENTS; ++i) run += frame("", 0x00);
    TestServer::Reply answered = server().exchange({upgrade + run + frame("1}", 0x80)});
    ASSERT_EQ(answered.texts().size(), 1u);
    EXPECT_EQ(echoOf(answered.texts()[0]), "{\"a\":1}");
    // One more, and the rest of the message is not waited for.
    Poco::Net::SecureStreamSocket socket = server().upgraded("/ws/echo");
    TestServer::sendAll(socket, run + frame("", 0x00));
    int flags = 0;
    const std::string close = next(socket, flags);
    EXPECT_EQ(flags, 0x88);
    EXPECT_EQ(statusOf(close), 1008);
}

TEST(Frames, MessageCutShortGetsNoAnswer) {
    const std::string upgrade = TestServer::upgradeRequest("/ws/echo");
    // Closed by the page in the middle of a message: the close is answered.
    TestServer::Reply closed = server().exchange({upgrade + frame("{\"a\":", 0x01) + frame("", 0x88)});
    EXPECT_TRUE(closed.texts().empty());
    EXPECT_EQ(closed.closeStatus(), 1000);
    // A whole message followed by the start of another that the close cuts
    // short: the first is answered, without half of the second.
    TestServer::Reply cut =
        server().exchange({upgrade + frame("{}", 0x81) + frame("{\"b\":", 0x01) + frame("", 0x88)});
    ASSERT_EQ(cut.texts().size(), 1u);
    EXPECT_EQ(echoOf(cut.texts()[0]), "{}");
}

TEST(Frames, EverySessionEndsWithANormalClosure) {
    // A client that answers the close frame, as browsers do.
    std::unique_ptr<WebSocket> ws = server().connect("/ws/echo");
    ws->sendFrame("{}", 2, WebSocket::FRAME_TEXT);
    Poco::Buffer<char> frame(0);
    int flags = 0;
    ws->receiveFrame(frame, flags);
    EXPECT_EQ(flags, WebSocket::FRAME_TEXT);
    frame.resize(0);
    const int n = ws->receiveFrame(frame, flags);
    EXPECT_EQ(flags, WebSocket::FRAME_FLAG_FIN | WebSocket::FRAME_OP_CLOSE);
    EXPECT_EQ(statusOf(std::string(frame.begin(), static_cast<size_t>(n))), 1000);
    ws->shutdown();
    frame.resize(0);
    EXPECT_EQ(ws->receiveFrame(frame, flags), 0)
        << "the server ends the connection after the close handshake";

    // A client that never answers it still has its connection ended.
    Poco::Net::SecureStreamSocket raw = server().upgraded("/ws/echo");
    TestServer::sendAll(raw, TestServer::clientFrame("{}"));
    std::string payload;
    ASSERT_TRUE(TestServer::readFrame(raw, flags, payload));
    EXPECT_EQ(flags, 0x81);
    ASSERT_TRUE(TestServer::readFrame(raw, flags, payload));
    EXPECT_EQ(flags, 0x88);
    // The connection ends (rather than the wait timing out).
    raw.setReceiveTimeout(Poco::Timespan(30, 0));
    bool ended = false;
    try {
        char byte;
        ended = raw.receiveBytes(&byte, 1) == 0;
    } catch (const Poco::TimeoutException&) {
        ended = false;
    } catch (const Poco::Exception&) {
        ended = true;  // reset
    }
    EXPECT_TRUE(ended);
}

TEST(Frames, MessagesOfTooMuchStructureAreRefusedBeforeParsing) {
    // Each close to the message bound; parsed, they would cost hundreds of megabytes.
    auto repeated = [](const std::string& head, const std::string& item, const std::string& tail) {
        std::string text = head;
        while (text.size() + item.size() + tail.size() < WebSocketRequestHandler::MAX_MESSAGE_SIZE)
            text += item;
        return text + tail;
    };
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"many empty objects", repeated(R"({"a":[{})", ",{}", "]}")},
        {"many numbers", repeated(R"({"a":[0)", ",0", "]}")},
        {"many members", repeated(R"({"m0":"")", R"(,"m":"")", "}")},
        {"deep arrays", repeated("{\"a\":", "[", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int flags = 0;
        const std::string answer = sendInFrames(c.message, flags);
        ASSERT_EQ(flags & WebSocket::FRAME_OP_BITMASK, WebSocket::FRAME_OP_CLOSE) << "an answer";
        EXPECT_EQ(statusOf(answer), 1009);
    }
    // An honest request of about the same size: one long text.
    const std::string honest = messageOfSize(WebSocketRequestHandler::MAX_MESSAGE_SIZE - 64);
    int flags = 0;
    const std::string answer = sendInFrames(honest, flags);
    ASSERT_EQ(flags & WebSocket::FRAME_OP_BITMASK, WebSocket::FRAME_OP_TEXT);
    EXPECT_EQ(echoOf(answer), honest);
}
