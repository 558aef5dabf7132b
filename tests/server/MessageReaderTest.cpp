// The request message reader on bytes alone: what each run of client frames
// comes to, however the bytes are cut into reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/MessageReader.h"
#include "server/fixtures/TestServer.h"

using Outcome = MessageReader::Outcome;

namespace {

// The second argument is the whole first byte of the frame: the FIN bit 0x80, the reserved bits
// and the opcode. The default 0x81 is a text message complete in one frame; the cases below build
// fragments with 0x01 (begin), 0x00 (continue) and 0x80 (last), and use 0x82 for binary, 0x88 for
// close, 0x89 for ping and 0x8A for pong.
std::string frame(const std::string& payload, int flags = 0x81) {
    return TestServer::clientFrame(payload, flags);
}

// A client frame without a mask.
std::string unmasked(const std::string& payload, int flags) {
    // The payload size goes straight into the second byte, so it must stay below 126: 126 and 127
    // there announce a longer length field, and from 128 on the mask bit would be set. The callers
    // pass at most two bytes.
    return std::string(1, static_cast<char>(flags)) + static_cast<char>(payload.size()) + payload;
}

// A masked frame head announcing `length` bytes, with no payload after it.
std::string headOnly(int flags, unsigned long long length) {
    // The second byte is 0x80 | 127 = 0xFF: masked, with the length in the next eight bytes,
    // highest byte first. For 2^62 those are 40 00 00 00 00 00 00 00. The four bytes at the end
    // are the mask key, so the head is complete and the reader can judge the announced length
    // without a single payload byte.
    std::string head(1, static_cast<char>(flags));
    head.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
    return head + std::string("\x01\x02\x03\x04", 4);
}

// Turns the kind into text so that a failed comparison prints names instead of numbers. The switch
// has no default, which lets a compiler warn when a new kind is added and forgotten here; the "?"
// after it serves only a value outside the enum.
const char* kindName(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::MORE:
            return "MORE";
        case Outcome::MESSAGE:
            return "MESSAGE";
        case Outcome::REFUSED:
            return "REFUSED";
        case Outcome::CLOSED:
            return "CLOSED";
        case Outcome::ENDED:
            return "ENDED";
    }
    return "?";
}

// Fields left out of a case take the defaults below, so a row states just what is special about
// it: no status, no pongs, and a peer that has not closed.
struct Expected {
    Outcome::Kind kind;
    std::string message;
    int status = 0;
    std::vector<std::string> pongs = {};
    bool peerClosed = false;
};

// EXPECT rather than ASSERT throughout, so one run shows every field that differs. The reader's
// reason, why, is printed with a failure but not compared, so its wording may change freely.
void expectOutcome(const Outcome& got, const Expected& want) {
    EXPECT_STREQ(kindName(got.kind), kindName(want.kind)) << got.why;
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.status, want.status) << got.why;
    EXPECT_EQ(got.pongs, want.pongs);
    EXPECT_EQ(got.peerClosed, want.peerClosed);
}

struct Case {
    const char* what;
    std::string bytes;
    Expected outcome;
    bool ended = false;  // the connection ends after the bytes
};

// What the bytes come to when all of them are there at once.
Outcome readAtOnce(const Case& c) {
    // A new reader for each case, because a reader carries unfinished messages from one take to
    // the next. With all the bytes in one take, the last argument tells whether the connection
    // stays open after them (WAIT) or has ended (END).
    MessageReader reader;
    return reader.take(c.bytes.data(), c.bytes.size(), c.ended ? MessageReader::END : MessageReader::WAIT);
}

// Builds a JSON object of exactly `size` bytes: six for the opening {"p":" and two for the closing
// quote and brace, with x between. sized(10) holds two x. The size must be at least 8, since below
// that the unsigned subtraction wraps round and the string constructor throws.
std::string sized(size_t size) {
    std::string message = R"({"p":")";
    message += std::string(size - message.size() - 2, 'x');
    return message + "\"}";
}

// `message` in frames of the largest size.
std::string inFrames(const std::string& message) {
    std::string frames;
    // Only the first frame has the text opcode and only the last has FIN. A message of
    // MAX_FRAME_SIZE + 1 bytes becomes a full frame with 0x01 and a one-byte frame with 0x80; one
    // that fits a single frame gets both, 0x01 | 0x80 = 0x81. An empty message would give no frame
    // at all.
    for (size_t at = 0; at < message.size(); at += MessageReader::MAX_FRAME_SIZE) {
        const size_t length = std::min(MessageReader::MAX_FRAME_SIZE, message.size() - at);
        frames += frame(message.substr(at, length),
                        (at == 0 ? 0x01 : 0x00) | (at + length == message.size() ? 0x80 : 0x00));
    }
    return frames;
}

// Pieces of one JSON text: A + B + C and A + C are both complete objects, while A + B is cut
// short. This lets a case tell by the message alone which frames were joined and in what order.
const std::string A = R"({"a":1,)", B = R"("b":2,)", C = R"("c":3})";

std::vector<Case> cases() {
    const std::string largest = sized(MessageReader::MAX_FRAME_SIZE);
    // A begun message followed by as many empty middle fragments as are allowed, left open on
    // purpose. One case ends it with "}" and gets "{}"; another adds one more empty fragment and
    // is refused with POLICY_VIOLATION, so the pair pins the bound from both sides.
    std::string emptyRun = frame("{", 0x01);
    for (int i = 0; i < MessageReader::MAX_EMPTY_FRAGMENTS; ++i) emptyRun += frame("", 0x00);
    const std::string whole = sized(MessageReader::MAX_MESSAGE_SIZE);
    // Also used twice: alone it is just within the message bound, and with a further "{}" behind
    // it the joined text is over. The bound therefore holds for all messages joined in one
    // outcome, not for each message by itself.
    const std::string fullMessage = inFrames(whole);
    // A row gives its name, the bytes, the expected outcome in the order kind, message, status,
    // pongs, peerClosed, and last whether the connection ends. Whole messages that arrive together
    // are joined. A close or an end after a whole message still yields that message, with
    // peerClosed set, and drops a half-sent one behind it. A refusal yields no message, even when
    // a whole one came before the bad frame.
    return {
        {"one frame", frame(A + B + C), {Outcome::MESSAGE, A + B + C}},
        {"an empty message", frame(""), {Outcome::MESSAGE, ""}},
        {"a binary message", frame("{}", 0x82), {Outcome::MESSAGE, "{}"}},
        {"the largest frame", frame(largest), {Outcome::MESSAGE, largest}},
        {"fragments", frame(A, 0x01) + frame(B, 0x00) + frame(C, 0x80), {Outcome::MESSAGE, A + B + C}},
        {"a ping and a pong between fragments",
         frame(A, 0x01) + frame("hi", 0x89) + frame(B, 0x00) + frame("unasked", 0x8A) + frame(C, 0x80),
         {Outcome::MESSAGE, A + B + C, 0, {"hi"}}},
        {"two messages sent together", frame(A + B, 0x81) + frame(C, 0x81), {Outcome::MESSAGE, A + B + C}},
        {"an empty message, then one with content",
         frame("", 0x81) + frame(A + C),
         {Outcome::MESSAGE, A + C}},
        {"empty middle fragments up to the bound", emptyRun + frame("}", 0x80), {Outcome::MESSAGE, "{}"}},
        {"a message of the largest size", fullMessage, {Outcome::MESSAGE, whole}},
        {"a close after the message",
         frame(A + C) + frame("\x03\xE8", 0x88),
         {Outcome::MESSAGE, A + C, 0, {}, true}},
        {"a close cutting the next message short",
         frame("{}") + frame("{\"b\":", 0x01) + frame("", 0x88),
         {Outcome::MESSAGE, "{}", 0, {}, true}},
        {"a close before any message", frame("bye", 0x88), {Outcome::CLOSED, ""}},
        {"a close in the middle of a message",
         frame("{\"a\":", 0x01) + frame("", 0x88),
         {Outcome::CLOSED, ""}},
        {"a ping alone", frame("p", 0x89), {Outcome::MORE, "", 0, {"p"}}},
        {"half a message", frame(A, 0x01), {Outcome::MORE, ""}},
        {"a message and half a frame", frame("{}") + frame(A).substr(0, 5), {Outcome::MORE, ""}},
        {"the end after a message", frame("{}"), {Outcome::MESSAGE, "{}", 0, {}, true}, true},
        {"the end after a message and half another",
         frame("{}") + frame(A, 0x01),
         {Outcome::MESSAGE, "{}", 0, {}, true},
         true},
        {"the end in the middle of a frame", frame(A).substr(0, 6), {Outcome::ENDED, ""}, true},
        {"the end before anything", "", {Outcome::ENDED, ""}, true},
        // refused
        {"a frame over the bound",
         frame(sized(MessageReader::MAX_FRAME_SIZE + 1)),
         {Outcome::REFUSED, "", MessageReader::TOO_BIG}},
        {"a head announcing 2^62 bytes",
         headOnly(0x81, 1ULL << 62),
         {Outcome::REFUSED, "", MessageReader::TOO_BIG}},
        {"a message over the bound",
         inFrames(sized(MessageReader::MAX_MESSAGE_SIZE + 1)),
         {Outcome::REFUSED, "", MessageReader::TOO_BIG}},
        {"messages joined over the bound",
         fullMessage + frame("{}"),
         {Outcome::REFUSED, "", MessageReader::TOO_BIG}},
        {"one empty middle fragment too many",
         emptyRun + frame("", 0x00),
         {Outcome::REFUSED, "", MessageReader::POLICY_VIOLATION}},
        {"an unmasked message", unmasked("{}", 0x81), {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an unmasked last fragment",
         frame("{", 0x01) + unmasked("}", 0x80),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an unmasked ping",
         unmasked("p", 0x89) + frame("{}"),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an unmasked close",
         frame("{}") + unmasked("", 0x88),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a continuation with no message begun",
         frame("{}", 0x80),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an empty continuation with no message begun",
         frame("", 0x00),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a new message inside a fragmented one",
         frame("{", 0x01) + frame("}", 0x81),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an unknown data opcode", frame("{}", 0x83), {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"an unknown control opcode",
         frame("x", 0x8B),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a reserved bit", frame("{}", 0xC1), {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a fragmented ping",
         frame("{", 0x01) + frame("p", 0x09) + frame("}", 0x80),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a ping longer than 125 bytes",
         frame(std::string(126, 'p'), 0x89) + frame("{}"),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
        {"a bad frame after a whole message",
         frame("{}") + frame("x", 0x83),
         {Outcome::REFUSED, "", MessageReader::PROTOCOL_ERROR}},
    };
}

}  // namespace

TEST(MessageReader, WhatTheBytesComeTo) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        expectOutcome(readAtOnce(c), c.outcome);
    }
}

TEST(MessageReader, HoweverTheBytesAreCutIntoReads) {
    // Every cut of the bytes into two reads, and one byte a read, with the
    // page still sending (the reader cannot know more is coming): the same
    // outcome, the pongs included, as with all of them at once, save that a
    // whole message waits while more bytes are known to wait.
    for (const Case& c : cases()) {
        if (c.bytes.size() > 4096) continue;  // the cuts of the large ones add nothing but time
        SCOPED_TRACE(c.what);
        std::vector<std::vector<size_t>> cuts;
        // Cuts start at 1 and stop before the size, so neither read of a pair is empty. For the
        // case without bytes both loops add nothing, and the empty list pushed below still gives
        // one take of zero bytes.
        for (size_t at = 1; at < c.bytes.size(); ++at) cuts.push_back({at});
        std::vector<size_t> everyByte;
        for (size_t at = 1; at < c.bytes.size(); ++at) everyByte.push_back(at);
        cuts.push_back(everyByte);
        for (const std::vector<size_t>& cut : cuts) {
            SCOPED_TRACE(cut.size() == 1 ? "cut at " + std::to_string(cut[0]) : std::string("a byte a read"));
            MessageReader reader;
            Outcome out;
            std::vector<std::string> pongs;
            size_t from = 0;
            // There is one read more than there are cuts: six bytes cut at 2 are read as 0 to 2,
            // then 2 to 6. The loop stops at the first outcome other than MORE, which also means
            // that a new Outcome has to start as MORE for the first read to happen.
            for (size_t i = 0; i <= cut.size() && out.kind == Outcome::MORE; ++i) {
                const size_t to = i < cut.size() ? cut[i] : c.bytes.size();
                // Every read but the last says MORE_WAITING, so a message that is already whole is
                // held back until the rest is in. Without it, two messages sent together would
                // come out as the first one alone.
                out = reader.take(c.bytes.data() + from, to - from,
                                  to < c.bytes.size() ? MessageReader::MORE_WAITING
                                  : c.ended           ? MessageReader::END
                                                      : MessageReader::WAIT);
                // An outcome brings the pongs of its own take only, so they are gathered over the
                // reads and put in place of the last outcome's before the comparison.
                pongs.insert(pongs.end(), out.pongs.begin(), out.pongs.end());
                from = to;
            }
            // A refusal can come before all the bytes are in; what it
            // refuses is the same.
            out.pongs = out.kind == Outcome::REFUSED ? std::vector<std::string>() : pongs;
            expectOutcome(out, c.outcome);
        }
    }
}

TEST(MessageReader, AWholeMessageWaitsForWhatHasArrivedAfterIt) {
    const std::string first = frame(A + B);
    MessageReader reader;
    // The frame is a whole message, yet the outcome is MORE because the caller says that further
    // bytes have arrived. The second take, without that word, returns both messages joined.
    EXPECT_EQ(reader.take(first.data(), first.size(), MessageReader::MORE_WAITING).kind, Outcome::MORE);
    const std::string second = frame(C);
    const Outcome out = reader.take(second.data(), second.size());
    EXPECT_EQ(out.kind, Outcome::MESSAGE);
    EXPECT_EQ(out.message, A + B + C);
}

TEST(MessageReader, AfterTheCloseFrameOnlyThePagesCloseCounts) {
    // These rows differ from the request rules above: a ping gets no pong, an unmasked frame with
    // an unknown opcode is skipped instead of refused, and a whole message is dropped and reads as
    // MORE. Only a close frame or the end of the connection finishes the wait. The local name
    // hides the function cases() in this test.
    const Case cases[] = {
        {"the page's close", frame("{}") + frame("p", 0x89) + frame("", 0x88), {Outcome::CLOSED, ""}},
        {"frames a request would refuse",
         unmasked("x", 0x83) + frame(std::string(200000, 'x')) + frame("", 0x88),
         {Outcome::CLOSED, ""}},
        {"no close yet", frame("{}"), {Outcome::MORE, ""}},
        {"the end", frame("{}"), {Outcome::ENDED, ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // CLOSE_WAIT puts the reader from the start into the state that follows the service's own
        // close frame, so no request has to be read first.
        MessageReader reader(nullptr, MessageReader::CLOSE_WAIT);
        expectOutcome(
            reader.take(c.bytes.data(), c.bytes.size(), c.ended ? MessageReader::END : MessageReader::WAIT),
            c.outcome);
    }
}
