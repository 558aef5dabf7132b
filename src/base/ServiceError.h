#pragma once

#include <exception>

// A failure that the running request reports with one of the service's
// six-character codes ("EM0006", "ES0008", ...): the one way a layer below
// the services fails a request. Whatever the user should read about it is
// already on the request's error list (Message::raise puts it there); `text`,
// when given, is the message that goes before that list in the result.
class ServiceError : public std::exception {
public:
    // `code` and `text` must be string literals: they outlive every request.
    explicit ServiceError(const char* code, const char* text = nullptr) noexcept : _code(code), _text(text) {}
    const char* code() const noexcept { return _code; }
    // Null when the error list says it all.
    const char* text() const noexcept { return _text; }
    const char* what() const noexcept override { return _code; }

private:
    const char* _code;
    const char* _text;
};
