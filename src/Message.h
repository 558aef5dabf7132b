#pragma once

#include <string>
#include <vector>

// Console diagnostics and the error list of the running request.
//
// Every line goes to standard output whole. `error` also records the line in
// `err`, which a failing service copies into its result. A request runs on one
// thread from start to end, so the list is kept per thread: concurrent
// requests never see each other's entries.
class Message {
public:
    static thread_local std::vector<std::string> err;

    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Formats like printf without any length limit.
    static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
