#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

// A failure that the running request reports with one of the service's
// six-character codes ("EM0006", "ES0008", ...): the one way a layer below
// the services fails a request. It carries what the user should read about
// it: `text`, when given, goes before everything else in the result; then
// `messages`, the lines found on the way to the failure, oldest first
// (Message::raise puts its line there). Nothing of it travels beside the
// exception, so concurrent requests never see each other's lines.
class ServiceError : public std::exception {
public:
    // `code` and `text` must be string literals: they outlive every request.
    explicit ServiceError(const char* code, const char* text = nullptr) : _code(code), _text(text) {}
    ServiceError(const char* code, const char* text, std::vector<std::string> messages)
        : _code(code), _text(text), _messages(std::move(messages)) {}

    const char* code() const noexcept { return _code; }
    // Null when the messages say it all.
    const char* text() const noexcept { return _text; }
    const std::vector<std::string>& messages() const noexcept { return _messages; }
    const char* what() const noexcept override { return _code; }

    // Another line, after those already carried.
    ServiceError& add(std::string message) {
        _messages.push_back(std::move(message));
        return *this;
    }
    // Lines found before this failure (those of a failure it replaces), put
    // before those already carried.
    ServiceError& after(const std::vector<std::string>& earlier) {
        _messages.insert(_messages.begin(), earlier.begin(), earlier.end());
        return *this;
    }

private:
    const char* _code;
    const char* _text;
    std::vector<std::string> _messages;
};
