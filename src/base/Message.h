#pragma once

#include <string>
#include <vector>

namespace Poco {
class Logger;
}

// Console diagnostics and the error list of the running request.
//
// Every line goes to standard output whole. `error` also records the line in
// `err`, which a failing service copies into its result. A request runs on one
// thread from start to end, so the list is kept per thread: concurrent
// requests never see each other's entries.
class Message {
public:
    // A handle on the running thread's list. The entries are reached through
    // an out-of-line call, so no other translation unit touches the
    // thread-local storage directly (GCC 12's UBSan misreads such accesses
    // after the linker relaxes them).
    class ErrorList {
    public:
        using List = std::vector<std::string>;
        List& list() const;
        operator List&() const { return list(); }
        void clear() const { list().clear(); }
        bool empty() const { return list().empty(); }
        size_t size() const { return list().size(); }
        void push_back(const std::string& text) const { list().push_back(text); }
        List::iterator begin() const { return list().begin(); }
        List::iterator end() const { return list().end(); }
        std::string& operator[](size_t i) const { return list()[i]; }
        std::string& back() const { return list().back(); }
    };
    static const ErrorList err;

    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // `debug` lines (searches for optional files, card traces) are written
    // only when asked for (the setting Console.debug); off at start.
    static void setDebug(bool on);
    static bool debugging();

    // The one way a lower layer fails a request: the message (when given)
    // goes to the console and the error list like `error`, then the code is
    // thrown as a ServiceError. `code` must be a string literal.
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
