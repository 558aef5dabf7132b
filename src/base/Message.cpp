#include "base/Message.h"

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

std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

void writeLine(const std::string& text, bool flush) {
    std::lock_guard<std::mutex> guard(outputLock());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (flush) std::fflush(stdout);
}

void emit(const char* format, va_list args, bool flush, bool record) {
    std::string text = vformat(format, args);
    writeLine(text, flush);
    if (record) Message::err.push_back(std::move(text));
}

}  // namespace

#define ZAV_EMIT(flush, record)            \
    do {                                   \
        if (!format) return;               \
        va_list args;                      \
        va_start(args, format);            \
        emit(format, args, flush, record); \
        va_end(args);                      \
    } while (0)

void Message::info(const char* format, ...) { ZAV_EMIT(true, false); }
void Message::debug(const char* format, ...) {
    if (debugLines.load(std::memory_order_relaxed)) ZAV_EMIT(false, false);
}
void Message::warning(const char* format, ...) { ZAV_EMIT(false, false); }
void Message::error(const char* format, ...) { ZAV_EMIT(false, true); }

void Message::setDebug(bool on) { debugLines.store(on, std::memory_order_relaxed); }

bool Message::debugging() { return debugLines.load(std::memory_order_relaxed); }

void Message::raise(const char* code) { throw ServiceError(code); }

void Message::raise(const char* code, const char* format, ...) {
    if (format) {
        va_list args;
        va_start(args, format);
        emit(format, args, false, true);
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
