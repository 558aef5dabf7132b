#pragma once

#include <string>
#include <vector>

namespace Poco {
class Logger;
}

// Console diagnostics.
//
// Every line goes to standard output whole. What a failing request tells
// the user travels on its ServiceError (see `raise`) or on the request's
// own error list, never here: this class keeps no request's data.
class Message {
public:
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Returns the line written, for the error it belongs to (ServiceError::add).
    static std::string error(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // `debug` lines (searches for optional files, card traces) are written
    // only when asked for (the setting Console.debug); off at start.
    static void setDebug(bool on);
    static bool debugging();

    // The one way a lower layer fails a request: the message (when given)
    // goes to the console like `error`, then the code is thrown as a
    // ServiceError that carries the message. `code` must be a string literal.
    [[noreturn]] static void raise(const char* code);
    [[noreturn]] static void raise(const char* code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // Every line written from now on (debug lines only while they are
    // written at all) also goes to `log`, at the priority of its kind; null
    // stops that. The logger must outlive its use here.
    static void setLog(Poco::Logger* log);
    // Whether lines reach standard output (on at start). A command that
    // prints its own report turns them off; the log still gets them.
    static void setConsole(bool on);

    // Formats like printf without any length limit.
    static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
