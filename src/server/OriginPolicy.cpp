/*
 * Decides whether the origin a browser reports is on a configured list. The constructor splits the
 * setting into entries and parses each into scheme, host and port; allows() parses the reported
 * origin by the same rules and compares the parts, so case and a default port left out make no
 * difference. The policy in force is shared by the whole process behind a mutex and handed out as
 * a pointer to a const object, so a reader needs no lock once it has it.
 */
#include "server/OriginPolicy.h"

#include <mutex>
#include <stdexcept>

const char* const OriginPolicy::DEFAULT_ORIGINS =
    "http://localhost:*, https://localhost:*, http://127.0.0.1:*, https://127.0.0.1:*";

namespace {

// Plain ASCII tests, so the result does not depend on the locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return std::string();
}

// A static inside a function is built on first use, so callers do not depend on the order in which
// files initialise their globals.
std::mutex& currentMutex() {
    static std::mutex lock;
    return lock;
}

// Hands out a reference to the shared pointer itself, so hold currentMutex() while using it.
std::shared_ptr<const OriginPolicy>& currentPolicy() {
    static std::shared_ptr<const OriginPolicy> policy =
        std::make_shared<const OriginPolicy>(OriginPolicy::DEFAULT_ORIGINS);
    return policy;
}

}  // namespace

// Appends to `out`, so pass a fresh Origin, and ignore its contents after false: it may be partly
// filled.
bool OriginPolicy::parse(const std::string& text, bool wildcardPort, Origin& out) {
    size_t at = 0;
    if (text.empty() || !isAlpha(text[0])) return false;
    while (at < text.size() &&
           (isAlpha(text[at]) || isDigit(text[at]) || text[at] == '+' || text[at] == '-' || text[at] == '.'))
        out.scheme.push_back(lower(text[at++]));
    if (text.compare(at, 3, "://") != 0) return false;
    at += 3;

    if (at < text.size() && text[at] == '[') {
        // An IPv6 address, brackets kept as browsers write it.
        const size_t close = text.find(']', at);
        if (close == std::string::npos || close == at + 1) return false;
        for (size_t i = at + 1; i < close; ++i) {
            const char c = lower(text[i]);
            if (!(isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
        }
        for (; at <= close; ++at) out.host.push_back(lower(text[at]));
    } else {
        while (at < text.size() && (isAlpha(text[at]) || isDigit(text[at]) || text[at] == '-' ||
                                    text[at] == '.' || text[at] == '_'))
            out.host.push_back(lower(text[at++]));
    }
    if (out.host.empty()) return false;

    if (at < text.size() && text[at] == ':') {
        ++at;
        if (wildcardPort && text.compare(at, std::string::npos, "*") == 0) {
            out.port = "*";
            return true;
        }
        unsigned long port = 0;
        size_t digits = 0;
        // Six digits at most keep the number small; a longer run leaves characters over and fails
        // the last check. Leading zeros vanish, so "0443" becomes "443".
        while (at < text.size() && isDigit(text[at]) && digits < 6) {
            port = port * 10 + static_cast<unsigned long>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || port == 0 || port > 65535) return false;
        out.port = std::to_string(port);
    } else {
        out.port = defaultPort(out.scheme);
    }
    // Anything left over, such as a path, makes the text no origin.
    return at == text.size();
}

OriginPolicy::OriginPolicy(const std::string& setting) {
    std::string entry;
    // Ends the current entry. Separators in a row find it empty and add nothing, so "a, b" and
    // "a,b" give the same list.
    auto take = [this, &entry] {
        if (entry.empty()) return;
        if (entry == "*") {
            _any = true;
        } else {
            std::string written = entry;
            // "https://example.com/" is how a site is often copied from the address bar.
            if (written.size() > 1 && written.back() == '/') written.pop_back();
            Origin origin;
            if (!parse(written, true, origin))
                throw std::invalid_argument("not an origin (scheme://host or scheme://host:port): " + entry);
            _origins.push_back(origin);
        }
        // Keeps the entry as written, trailing slash included; only the parsed copy is normalised.
        _entries.push_back(entry);
        entry.clear();
    };
    for (char c : setting) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            take();
        else
            entry.push_back(c);
    }
    // The last entry has no separator after it to end it.
    take();
}

bool OriginPolicy::allows(const std::string& origin) const {
    if (_any) return true;
    Origin given;
    if (!parse(origin, false, given)) return false;  // "null" and anything a browser would not send
    for (const Origin& allowed : _origins) {
        if (allowed.scheme == given.scheme && allowed.host == given.host &&
            (allowed.port == "*" || allowed.port == given.port))
            return true;
    }
    return false;
}

std::string OriginPolicy::canonical(const std::string& entry) {
    std::string written = entry;
    if (written.size() > 1 && written.back() == '/') written.pop_back();
    Origin origin;
    if (written == "*" || !parse(written, true, origin)) return std::string();
    return origin.scheme + "://" + origin.host + (origin.port.empty() ? "" : ":" + origin.port);
}

std::string OriginPolicy::text() const {
    std::string out;
    for (const std::string& entry : _entries) {
        if (!out.empty()) out += ", ";
        out += entry;
    }
    return out;
}

// The returned copy keeps its policy alive for the caller, even if setCurrent() replaces it
// meanwhile.
std::shared_ptr<const OriginPolicy> OriginPolicy::current() {
    std::lock_guard<std::mutex> guard(currentMutex());
    return currentPolicy();
}

void OriginPolicy::setCurrent(std::shared_ptr<const OriginPolicy> policy) {
    // Null restores the default. It is built before the lock is taken, so readers do not wait for
    // the parsing.
    if (!policy) policy = std::make_shared<const OriginPolicy>(DEFAULT_ORIGINS);
    std::lock_guard<std::mutex> guard(currentMutex());
    currentPolicy() = std::move(policy);
}
