/*
 * Turns the bytes of a WebSocket connection into one request message with a small state machine.
 * The loop in take() gathers a frame head, has admit() check it before any payload is stored,
 * unmasks the payload into the message or control buffer, and lets frameDone() update the message
 * state; decide() then turns that state into an outcome. A head or payload split across calls
 * resumes where it stopped, because the partial head and the payload counters live in the object.
 */
#include "server/MessageReader.h"

#include <algorithm>

#include "base/Message.h"

namespace {

const int FIN = 0x80;
const int RSV = 0x70;
const int OPCODE = 0x0F;
const int OP_CONTINUATION = 0x0;
const int OP_BINARY = 0x2;
const int OP_CLOSE = 0x8;
const int OP_PING = 0x9;
const int OP_PONG = 0xA;
const size_t MAX_CONTROL_PAYLOAD = 125;

}  // namespace

MessageReader::MessageReader(Poco::Logger* trace, Purpose purpose) : _trace(trace), _purpose(purpose) {}

size_t MessageReader::takeHead(const char* bytes, size_t size) {
    size_t taken = 0;
    // Asked again after each byte, since the second byte settles the head's size: 0xFE there means
    // a 16-bit length and a mask, so 2 + 2 + 4 = 8 bytes.
    auto needed = [this] {
        if (_head.size() < 2) return size_t(2);
        const unsigned char second = static_cast<unsigned char>(_head[1]);
        const unsigned length = second & 0x7F;
        return size_t(2) + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
    };
    while (taken < size && _head.size() < needed()) _head.push_back(bytes[taken++]);
    if (_head.size() < needed()) return taken;

    const unsigned char* head = reinterpret_cast<const unsigned char*>(_head.data());
    _frame = Frame();
    _frame.flags = head[0];
    _frame.masked = (head[1] & 0x80) != 0;
    _frame.length = head[1] & 0x7F;
    size_t at = 2;
    if (_frame.length >= 126) {
        const size_t width = _frame.length == 126 ? 2 : 8;
        _frame.length = 0;
        // The extended length has its high byte first: 0x01 0x00 gives 256.
        for (size_t i = 0; i < width; ++i) _frame.length = (_frame.length << 8) | head[at++];
    }
    if (_frame.masked) std::copy(head + at, head + at + 4, _frame.mask);
    _inFrame = true;
    _payloadLeft = _frame.length;
    _payloadAt = 0;
    // Only the control buffer starts afresh with each frame; `_text` must survive, because
    // fragments are joined in it.
    _control.clear();
    return taken;
}

// Returns false in every case, so that admit() can refuse and return in one statement.
bool MessageReader::refuse(int status, const std::string& why) {
    _refused = true;
    _refusalStatus = status;
    _refusal = why;
    return false;
}

void MessageReader::trace(const Frame& frame) {
    if (!_trace || !_trace->information()) return;
    const int length = static_cast<int>(std::min<std::uint64_t>(frame.length, MAX_FRAME_SIZE));
    if (_firstFrame) {
        _trace->information(Message::format("receiveBytes size=%d,flag=%x", length, frame.flags));
    } else {
        _trace->information(Message::format("Frame received flag=[%d]", frame.flags));
        _trace->information(Message::format("Frame received length=[%d]", length));
    }
}

bool MessageReader::admit() {
    const int opcode = _frame.flags & OPCODE;
    const bool fin = (_frame.flags & FIN) != 0;
    // After this side's close frame nothing the page sends is answered: its
    // frames are only looked through for its own close frame.
    if (_purpose == CLOSE_WAIT) return true;

    // Judged on the declared length, before any payload arrives. It also keeps the sum with the
    // size of `_text` further down from overflowing.
    if (_frame.length > MAX_FRAME_SIZE)
        return refuse(TOO_BIG, "Frame of " + std::to_string(_frame.length) + " bytes, more than " +
                                   std::to_string(MAX_FRAME_SIZE));
    if (!_frame.masked) return refuse(PROTOCOL_ERROR, "Unmasked frame from the client");
    trace(_frame);
    _firstFrame = false;
    if (_frame.flags & RSV) return refuse(PROTOCOL_ERROR, "Reserved frame bits set");
    if (opcode >= OP_CLOSE) {
        // A control frame may not be fragmented, and opcodes above pong are reserved.
        if (opcode > OP_PONG || !fin || _frame.length > MAX_CONTROL_PAYLOAD)
            return refuse(PROTOCOL_ERROR, "Malformed control frame");
        _emptyFragments = 0;
        return true;
    }
    if (opcode > OP_BINARY) return refuse(PROTOCOL_ERROR, "Unknown frame opcode");
    // A continuation needs an open message, and a text or binary frame needs that there is none;
    // both violations make the two sides differ.
    if ((opcode == OP_CONTINUATION) != _inMessage)
        return refuse(PROTOCOL_ERROR, _inMessage ? "New message inside a fragmented one"
                                                 : "Continuation frame without a message");
    const size_t needed = _text.size() + static_cast<size_t>(_frame.length);
    if (needed > MAX_MESSAGE_SIZE)
        return refuse(TOO_BIG, Message::format("Request message larger than %d bytes",
                                               static_cast<int>(MAX_MESSAGE_SIZE)));
    // No page sends a run of empty middle fragments; each costs a frame's
    // work and adds nothing.
    if (_frame.length == 0 && !fin) {
        // Counted before comparing: 64 empty fragments in a row pass and the 65th is refused.
        if (++_emptyFragments > MAX_EMPTY_FRAGMENTS)
            return refuse(POLICY_VIOLATION, "Too many empty fragments");
    } else {
        _emptyFragments = 0;
    }
    // Grown by doubling, but never past the bound: a message at the bound
    // holds 1 MiB, not the 1.6 MiB that doubling from one frame reaches.
    if (needed > _text.capacity())
        _text.reserve(std::min(std::max(needed, _text.capacity() * 2), MAX_MESSAGE_SIZE));
    return true;
}

size_t MessageReader::takePayload(const char* bytes, size_t size) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(_payloadLeft, size));
    // After this side's close frame no payload matters: none is kept.
    if (_purpose == REQUEST) {
        std::string& into = (_frame.flags & OPCODE) >= OP_CLOSE ? _control : _text;
        const size_t at = into.size();
        into.append(bytes, n);
        // The mask runs over the whole payload, not over each call: after 5 bytes taken earlier,
        // the next byte uses mask[5 % 4], that is mask[1].
        if (_frame.masked)
            for (size_t i = 0; i < n; ++i)
                into[at + i] ^= static_cast<char>(_frame.mask[(_payloadAt + i) % 4]);
    }
    _payloadLeft -= n;
    _payloadAt += n;
    return n;
}

void MessageReader::frameDone() {
    const int opcode = _frame.flags & OPCODE;
    _inFrame = false;
    // An empty head together with `_inFrame` false is how decide() recognises a frame boundary.
    _head.clear();
    if (opcode == OP_CLOSE) {
        _closeSeen = true;
    } else if (opcode == OP_PING) {
        if (_purpose == REQUEST) _pongs.push_back(_control);
    } else if (opcode < OP_CLOSE && _purpose == REQUEST) {
        _inMessage = (_frame.flags & FIN) == 0;
        if (!_inMessage) {
            _whole = true;
            // Moves forward with each finished message. After messages of 10 and 5 bytes it is 15;
            // if 7 bytes of a third follow and the page closes, `_text` is cut from 22 back to 15.
            _wholeLength = _text.size();
        }
    }
}

MessageReader::Outcome MessageReader::take(const char* bytes, size_t size, Next next) {
    size_t at = 0;
    while (at < size && !_refused && !_closeSeen) {
        if (!_inFrame) {
            at += takeHead(bytes + at, size - at);
            if (!_inFrame) break;  // the head is not complete yet
            if (!admit()) break;
            // A frame without payload has to be finished here: if it ends the input, the loop
            // stops before takePayload() is reached.
            if (_payloadLeft == 0) frameDone();
            continue;
        }
        at += takePayload(bytes + at, size - at);
        if (_payloadLeft == 0) frameDone();
    }
    return decide(next);
}

// A refusal outranks everything else, even a message that had already come whole, and its outcome
// carries no pongs.
MessageReader::Outcome MessageReader::decide(Next next) {
    Outcome out;
    if (_refused) {
        out.kind = Outcome::REFUSED;
        out.status = _refusalStatus;
        out.why = _refusal;
        _text.clear();
        return out;
    }
    // Swapping empties the member, so each ping is handed out once, with MORE as well as with a
    // message.
    out.pongs.swap(_pongs);
    if (_closeSeen || next == END) {
        if (!_whole || _purpose == CLOSE_WAIT) {
            out.kind = _closeSeen ? Outcome::CLOSED : Outcome::ENDED;
            return out;
        }
        out.kind = Outcome::MESSAGE;
        out.peerClosed = true;
        // A message the close or the end cut short is no part of the request.
        _text.resize(_wholeLength);
        out.message.swap(_text);
        return out;
    }
    // A whole message is held back while another message, frame or head is under way or more bytes
    // can be read, so that what follows is joined to it. Until then the outcome stays MORE.
    if (_whole && !_inMessage && !_inFrame && _head.empty() && next == WAIT) {
        out.kind = Outcome::MESSAGE;
        _text.resize(_wholeLength);
        out.message.swap(_text);
    }
    return out;
}
