#include "base/Message.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/ServiceError.h"

const Message::ErrorList Message::err;

Message::ErrorList::List& Message::ErrorList::list() const {
    static thread_local List entries;
    return entries;
}

namespace {

std::string vformat(const char* format, va_list args) {
    va_list copy;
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
        std::lock_guard<std::mutex> guard(outputLock());
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        if (flush) std::fflush(stdout);
    }
    Poco::Logger* log = lineLog.load(std::memory_order_acquire);
    if (log && log->is(priority)) log->log(Poco::Message(log->name(), text, priority));
}

void emit(const char* format, va_list args, bool flush, bool record, Poco::Message::Priority priority) {
    std::string text = vformat(format, args);
    writeLine(text, flush, priority);
    if (record) Message::err.push_back(std::move(text));
}

}  // namespace

#define ZAV_EMIT(flush, record, priority)            \
    do {                                             \
        if (!format) return;                         \
        va_list args;                                \
        va_start(args, format);                      \
        emit(format, args, flush, record, priority); \
        va_end(args);                                \
    } while (0)

void Message::info(const char* format, ...) { ZAV_EMIT(true, false, Poco::Message::PRIO_INFORMATION); }
void Message::debug(const char* format, ...) {
    if (debugLines.load(std::memory_order_relaxed)) ZAV_EMIT(false, false, Poco::Message::PRIO_DEBUG);
}
void Message::warning(const char* format, ...) { ZAV_EMIT(false, false, Poco::Message::PRIO_WARNING); }
void Message::error(const char* format, ...) { ZAV_EMIT(false, true, Poco::Message::PRIO_ERROR); }

void Message::setDebug(bool on) { debugLines.store(on, std::memory_order_relaxed); }

void Message::setLog(Poco::Logger* log) { lineLog.store(log, std::memory_order_release); }

void Message::setConsole(bool on) { consoleLines.store(on, std::memory_order_relaxed); }

bool Message::debugging() { return debugLines.load(std::memory_order_relaxed); }

void Message::raise(const char* code) { throw ServiceError(code); }

void Message::raise(const char* code, const char* format, ...) {
    if (format) {
        va_list args;
        va_start(args, format);
        emit(format, args, false, true, Poco::Message::PRIO_ERROR);
        va_end(args);
    }
    throw ServiceError(code);
}

std::string Message::format(const char* format, ...) {
    if (!format) return std::string();
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}
