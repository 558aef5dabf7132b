/*
 * Counts open sessions by origin and in total; take and give must be paired with the same origin
 * text, or the counts drift.
 */
#include "server/SessionCaps.h"

SessionCaps::SessionCaps(int perPage, int programs, int total)
    : _perPage(perPage), _programs(programs), _total(total) {}

bool SessionCaps::take(const std::string& origin, std::string& full) {
    const int cap = origin.empty() ? _programs : _perPage;
    const int open = openOf(origin);
    // Both caps are tested before either counter moves, so a refusal changes nothing. With a cap
    // of 2, the third session is refused.
    if (open >= cap) {
        full = std::to_string(open) + " sessions of " +
               (origin.empty() ? std::string("local programs") : origin) + " are open";
        return false;
    }
    if (_open >= _total) {
        full = std::to_string(_open) + " sessions are open";
        return false;
    }
    ++_byOrigin[origin];
    ++_open;
    return true;
}

void SessionCaps::give(const std::string& origin) {
    auto it = _byOrigin.find(origin);
    if (it == _byOrigin.end()) return;
    // Dropping an origin at zero keeps the map no larger than the number of open sessions.
    if (--it->second <= 0) _byOrigin.erase(it);
    --_open;
}

int SessionCaps::openOf(const std::string& origin) const {
    auto it = _byOrigin.find(origin);
    return it == _byOrigin.end() ? 0 : it->second;
}
