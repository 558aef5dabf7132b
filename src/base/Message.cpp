/*
 * Formats printf-style diagnostics and sends each line to standard output and, when one is set, to
 * a Poco logger. The printing functions pass their arguments to emit, which builds the text with
 * vformat and hands it to writeLine; raise adds the returned text to the ServiceError it throws.
 * The two switches and the logger pointer are atomics shared by all threads, and a mutex covers
 * the console output.
 */
#include "base/Message.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/ServiceError.h"

namespace {

std::string vformat(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the second
    // pass. For "%d" with 42 the length is 2, the buffer takes 3 bytes for the terminating zero,
    // and the result is cut back to 2.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

std::atomic<bool> debugLines{false};
std::atomic<bool> consoleLines{true};
std::atomic<Poco::Logger*> lineLog{nullptr};

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

void writeLine(const std::string& text, bool flush, Poco::Message::Priority priority) {
    if (consoleLines.load(std::memory_order_relaxed)) {
        // Held over text, newline and flush, so that lines of two threads do not mix.
        std::lock_guard<std::mutex> guard(outputLock());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        if (flush) std::fflush(stdout);
    }
    // Acquire pairs with the release in setLog: a thread that sees the pointer also sees the
    // logger as it was set up before.
    Poco::Logger* log = lineLog.load(std::memory_order_acquire);
    if (log && log->is(priority)) log->log(Poco::Message(log->name(), text, priority));
}

std::string emit(const char* format, va_list args, bool flush, Poco::Message::Priority priority) {
    std::string text = vformat(format, args);
    writeLine(text, flush, priority);
    return text;
}

}  // namespace

// A macro because va_start works only inside the variadic function itself; its return leaves that
// function when the format is null.
#define ZAV_EMIT(flush, priority)            \
    do {                                     \
        if (!format) return;                 \
        va_list args;                        \
        va_start(args, format);              \
        emit(format, args, flush, priority); \
        va_end(args);                        \
    } while (0)

void Message::info(const char* format, ...) { ZAV_EMIT(true, Poco::Message::PRIO_INFORMATION); }
void Message::debug(const char* format, ...) {
    if (debugLines.load(std::memory_order_relaxed)) ZAV_EMIT(false, Poco::Message::PRIO_DEBUG);
}
void Message::warning(const char* format, ...) { ZAV_EMIT(false, Poco::Message::PRIO_WARNING); }

std::string Message::error(const char* format, ...) {
    if (!format) return std::string();
    va_list args;
    va_start(args, format);
    std::string text = emit(format, args, false, Poco::Message::PRIO_ERROR);
    va_end(args);
    return text;
}

void Message::setDebug(bool on) { debugLines.store(on, std::memory_order_relaxed); }

void Message::setLog(Poco::Logger* log) { lineLog.store(log, std::memory_order_release); }

void Message::setConsole(bool on) { consoleLines.store(on, std::memory_order_relaxed); }

bool Message::debugging() { return debugLines.load(std::memory_order_relaxed); }

void Message::raise(const char* code) { throw ServiceError(code); }

void Message::raise(const char* code, const char* format, ...) {
    ServiceError failure(code);
    if (format) {
        va_list args;
        va_start(args, format);
        failure.add(emit(format, args, false, Poco::Message::PRIO_ERROR));
        va_end(args);
    }
    throw failure;
}

std::string Message::format(const char* format, ...) {
    if (!format) return std::string();
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}
