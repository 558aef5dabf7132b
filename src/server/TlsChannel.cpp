#include "server/TlsChannel.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

TlsChannel::TlsChannel(SSL_CTX* context, int fd) : _ssl(SSL_new(context)) {
    if (!_ssl || SSL_set_fd(_ssl.get(), fd) != 1) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    SSL_set_accept_state(_ssl.get());
    // Partial writes let an answer go out as the socket takes it; idle
    // connections give their buffers back, so that many held connections
    // cost little.
    SSL_set_mode(_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    // A client that ends the stream without a TLS close has ended it all
    // the same (a half-close is how a client says it sent everything).
    SSL_set_options(_ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsChannel::Status TlsChannel::status(int result) {
    const int error = SSL_get_error(_ssl.get(), result);
    const int systemError = errno;
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return WANT_READ;
        case SSL_ERROR_WANT_WRITE:
            return WANT_WRITE;
        case SSL_ERROR_ZERO_RETURN:
            return ENDED;
        case SSL_ERROR_SYSCALL:
            return systemError == 0 ? ENDED : FAILED;
        default:
            return FAILED;
    }
}

TlsChannel::Status TlsChannel::handshake() {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(_ssl.get());
    if (result == 1) {
        _established = true;
        return DONE;
    }
    return status(result);
}

TlsChannel::Status TlsChannel::read(std::string& into, size_t most) {
    char buffer[16384];
    size_t taken = 0;
    while (taken < most) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(_ssl.get(), buffer, static_cast<int>(std::min(sizeof buffer, most - taken)));
        if (n <= 0) return status(n);
        into.append(buffer, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
    }
    return DONE;
}

TlsChannel::Status TlsChannel::write(const char* data, size_t size, size_t& written) {
    written = 0;
    if (size == 0) return DONE;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(_ssl.get(), data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n <= 0) return status(n);
    written = static_cast<size_t>(n);
    return DONE;
}

void TlsChannel::closeNotify() {
    if (!_established) return;
    ERR_clear_error();
    SSL_shutdown(_ssl.get());
    ERR_clear_error();
}
