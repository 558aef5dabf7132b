#pragma once

#include <exception>

// A failure that the running request reports with one of the service's
// six-character codes ("EM0006", "ES0008", ...). Whatever the user should
// read about it is already on the request's error list (Message::raise puts
// it there), so the error carries only the code.
class ServiceError : public std::exception {
public:
    // `code` must be a string literal: it outlives every request.
    explicit ServiceError(const char* code) noexcept : _code(code) {}
    const char* code() const noexcept { return _code; }
    const char* what() const noexcept override { return _code; }

private:
    const char* _code;
};
