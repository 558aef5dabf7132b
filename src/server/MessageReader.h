#pragma once

#include <Poco/Logger.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the one request message of a WebSocket session from the bytes the
// page sends after the handshake (RFC 6455 frames, client to server).
//
// It knows no socket: whoever reads the connection hands it the bytes, and
// it says what they come to. Frames are taken up to the final fragment of a
// message and joined; pings between them are to be answered; a message is
// done once its final fragment has come and nothing more is waiting, so that
// messages a page sent at once are joined into one (pages have sent a request
// in two messages). Every frame must be masked, as a client's frames are:
// masking keeps a page from choosing the bytes a proxy on the way sees.
//
//   MessageReader reader(&log);
//   MessageReader::Outcome out = reader.take(bytes, n);   // all that can be read for now
//   ... send out.pongs; MORE: read again; MESSAGE: serve out.message ...
//
// Once it has given an outcome other than MORE, a reader takes no more bytes.
class MessageReader {
public:
    // The largest payload of one frame.
    static constexpr size_t MAX_FRAME_SIZE = 102400;
    // The largest request message, all its frames (and the messages joined to it) together.
    static constexpr size_t MAX_MESSAGE_SIZE = 1024 * 1024;
    // Empty middle fragments in a row that a message may have.
    static constexpr int MAX_EMPTY_FRAGMENTS = 64;

    // Close statuses of a refusal (RFC 6455, 7.4.1).
    static constexpr int PROTOCOL_ERROR = 1002;
    static constexpr int POLICY_VIOLATION = 1008;
    static constexpr int TOO_BIG = 1009;

    struct Outcome {
        enum Kind {
            MORE,     // nothing decided: more bytes are needed
            MESSAGE,  // `message` came whole
            REFUSED,  // the page broke a bound or the protocol: close with `status`; `why` says which
            CLOSED,   // the page sent its close frame before any message came whole
            ENDED,    // the connection ended before any message came whole
        };
        Kind kind = MORE;
        std::string message;
        // MESSAGE: the page has closed (a close frame) or ended its side after it.
        bool peerClosed = false;
        int status = 0;
        std::string why;
        // Payloads of the pings among the bytes, to be answered in this order.
        std::vector<std::string> pongs;
    };

    enum Purpose {
        REQUEST,     // the request message
        CLOSE_WAIT,  // after this side's close frame: only the page's close frame matters
    };

    // `trace`, when given, receives a line for each frame (its length and flags).
    explicit MessageReader(Poco::Logger* trace = nullptr, Purpose purpose = REQUEST);

    // What comes after the bytes taken.
    enum Next {
        WAIT,          // nothing yet: they are all there is for now
        MORE_WAITING,  // further bytes can already be read (a whole message waits for them)
        END,           // the connection has ended: nothing more comes
    };

    // Takes the next `size` bytes of the connection.
    Outcome take(const char* bytes, size_t size, Next next = WAIT);
    // The connection has ended after the bytes taken so far.
    Outcome end() { return take(nullptr, 0, END); }

private:
    struct Frame {
        int flags = 0;  // FIN, RSV and the opcode, as the first byte has them
        bool masked = false;
        std::uint64_t length = 0;
        unsigned char mask[4] = {0, 0, 0, 0};
    };

    // How many bytes of `bytes` the frame head needs; parses it once complete.
    size_t takeHead(const char* bytes, size_t size);
    // Checks a frame whose head is complete; false with `_refusal` set when it is refused.
    bool admit();
    size_t takePayload(const char* bytes, size_t size);
    // The frame's payload is all in.
    void frameDone();
    bool refuse(int status, const std::string& why);
    Outcome decide(Next next);
    void trace(const Frame& frame);

    Poco::Logger* _trace;
    Purpose _purpose;
    std::string _head;  // the frame head so far (at most 14 bytes)
    bool _inFrame = false;
    Frame _frame;
    std::uint64_t _payloadLeft = 0;
    std::uint64_t _payloadAt = 0;  // bytes of the payload taken so far (the mask's position)
    std::string _control;          // a control frame's payload

    std::string _text;        // the messages' payloads joined
    size_t _wholeLength = 0;  // the part of `_text` that ends with a final fragment
    bool _whole = false;      // a message came whole
    bool _inMessage = false;  // a message has begun and its final fragment has not come
    bool _closeSeen = false;  // the page's close frame came
    int _emptyFragments = 0;  // empty middle fragments in a row
    bool _firstFrame = true;
    bool _refused = false;
    int _refusalStatus = 0;
    std::string _refusal;
    std::vector<std::string> _pongs;
};
