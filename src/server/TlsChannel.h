#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "base/Owned.h"

// The server side of one TLS connection on a non-blocking socket, for a
// thread that serves many connections as their sockets become ready: every
// call does what it can without waiting and says what it waits for.
//
//   TlsChannel tls(context, fd);
//   tls.handshake()  ->  WANT_READ: call again once fd is readable ...
//   tls.read(bytes, 65536), tls.write(data, n, written)
class TlsChannel {
public:
    enum Status {
        DONE,        // did what was asked (read: stopped at `most`, more may wait)
        WANT_READ,   // nothing more until the socket is readable
        WANT_WRITE,  // nothing more until the socket is writable
        ENDED,       // the peer has ended its side (a TLS close, or the end of the stream)
        FAILED,      // broken: a protocol error, a reset
    };

    // Over the connected socket `fd`, which stays the caller's to close.
    // Throws std::bad_alloc when OpenSSL cannot make the connection.
    TlsChannel(SSL_CTX* context, int fd);

    Status handshake();
    bool established() const { return _established; }

    // Appends what has come to `into`, at most `most` bytes: the status that
    // stopped the reading (WANT_READ when all that came is taken).
    Status read(std::string& into, size_t most);
    // Writes from `data` what the socket takes now; `written` says how much.
    Status write(const char* data, size_t size, size_t& written);
    // Sends the TLS close (close_notify) if the connection is up, without
    // waiting for the peer's.
    void closeNotify();

private:
    Status status(int result);

    ossl::Owned<SSL, SSL_free> _ssl;
    bool _established = false;
};
