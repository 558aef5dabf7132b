/*
 * Slows down password guessing by counting wrong passwords per file or card and requester. An
 * Attempt is admitted on construction, or refused by an exception, and then reports a wrong or
 * right password once; its destructor gives back the place of one that reported neither. After
 * FREE_TRIES wrong passwords, admission waits for a growing back-off and then lets one attempt
 * through at a time. The counts are shared by all threads under `_lock`.
 */
#include "pki/PasswordGuard.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/Message.h"

constexpr std::chrono::seconds PasswordGuard::FIRST_BACKOFF;
constexpr std::chrono::seconds PasswordGuard::LONGEST_BACKOFF;

namespace {

using Clock = PasswordGuard::Clock;

// One count per file, however the path names it, or per card, and per
// requester. A path holds no NUL, so the parts cannot run into each other,
// and no path begins with one, as a card's key does.
std::string subjectKey(const std::string& name, const std::string& requester,
                       PasswordGuard::Subject subject) {
    std::string key;
    if (subject == PasswordGuard::CARD) {
        key.assign(1, '\0');
        key += "card:" + name;
    } else {
        // Links and relative paths to one file thus share a count. If the path can't be resolved,
        // for instance because no such file exists, the name is used as given.
        char* resolved = ::realpath(name.c_str(), nullptr);
        key = resolved ? resolved : name.c_str();
        std::free(resolved);
    }
    key.push_back('\0');
    key += requester;
    return key;
}

// What a refusal names: the file's path, or the card's serial number.
std::string shownName(const std::string& name, PasswordGuard::Subject subject) {
    return subject == PasswordGuard::CARD ? "IC card " + name : name;
}

}  // namespace

// Call with `_lock` held; `it` is invalid afterwards if the entry was erased. Erasing idle entries
// keeps the map from growing with each name once tried.
void PasswordGuard::forgetIfIdle(Counts::iterator it) {
    if (it->second.wrong == 0 && it->second.trying == 0) _counts.erase(it);
}

// `start` reserves a place by raising `trying`; without it the same rules are tested and nothing
// changes.
void PasswordGuard::admit(const std::string& key, const std::string& path, bool start) {
    long seconds = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _counts.find(key);
        if (it == _counts.end()) {
            if (start) _counts[key].trying = 1;
            return;
        }
        Count& state = it->second;
        if (state.wrong >= PasswordGuard::FREE_TRIES) {
            const Clock::time_point current = now();
            if (current < state.until) {
                const auto wait = state.until - current;
                // Rounded up, so that with 1.2 seconds left the caller is told 2 and doesn't
                // return too early.
                seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(wait).count());
            } else if (state.trying > 0) {
                // One attempt at a time once the back-off has begun.
                seconds = static_cast<long>(PasswordGuard::FIRST_BACKOFF.count());
            }
        }
        if (seconds == 0) {
            if (start) ++state.trying;
            return;
        }
    }
    // Raised outside the block above, so the lock is already released.
    Message::raise("EM0006", "密碼錯誤次數過多，請於%ld秒後再試:%s", seconds < 1 ? 1L : seconds,
                   path.c_str());
}

// The wait doubles with each further wrong password: FIRST_BACKOFF at FREE_TRIES wrong ones, twice
// that at one more, four times at two more, up to LONGEST_BACKOFF.
Clock::duration PasswordGuard::backoff(int wrong) {
    if (wrong < FREE_TRIES) return Clock::duration::zero();
    const int doublings = wrong - FREE_TRIES;
    // Keeps the shift below within the range of a 32-bit long.
    if (doublings >= 30) return LONGEST_BACKOFF;
    const auto backoff = FIRST_BACKOFF * (1L << doublings);
    return backoff < LONGEST_BACKOFF ? Clock::duration(backoff) : Clock::duration(LONGEST_BACKOFF);
}

PasswordGuard::Attempt::Attempt(PasswordGuard& guard, const std::string& name, const std::string& requester,
                                Subject subject)
    : _guard(guard), _key(subjectKey(name, requester, subject)) {
    // If this throws, no place was reserved and the destructor doesn't run, so the count stays
    // right. The guard must outlive the attempt, which keeps a reference to it.
    _guard.admit(_key, shownName(name, subject), true);
}

// An attempt that ended without a verdict, such as by an exception, counts neither as wrong nor as
// right.
PasswordGuard::Attempt::~Attempt() {
    if (_done) return;
    std::lock_guard<std::mutex> guard(_guard._lock);
    auto it = _guard._counts.find(_key);
    if (it == _guard._counts.end()) return;
    --it->second.trying;
    _guard.forgetIfIdle(it);
}

void PasswordGuard::Attempt::wrongPassword() {
    if (_done) return;
    // Later reports and the destructor then do nothing, so the place is given back once.
    _done = true;
    std::lock_guard<std::mutex> guard(_guard._lock);
    Count& state = _guard._counts[_key];
    if (state.trying > 0) --state.trying;
    // The cap keeps the counter from overflowing; the back-off has long reached its maximum by
    // then.
    if (state.wrong < INT_MAX / 2) ++state.wrong;
    if (state.wrong >= FREE_TRIES) state.until = _guard.now() + backoff(state.wrong);
}

void PasswordGuard::Attempt::rightPassword() {
    if (_done) return;
    _done = true;
    std::lock_guard<std::mutex> guard(_guard._lock);
    auto it = _guard._counts.find(_key);
    if (it == _guard._counts.end()) return;
    if (it->second.trying > 0) --it->second.trying;
    // One right password clears the earlier wrong ones. The entry itself stays while other
    // attempts on the same key are running.
    it->second.wrong = 0;
    it->second.until = Clock::time_point();
    _guard.forgetIfIdle(it);
}

// Throws if an attempt would be refused now. It reserves nothing, so a later Attempt may still be
// refused.
void PasswordGuard::check(const std::string& name, const std::string& requester, Subject subject) {
    admit(subjectKey(name, requester, subject), shownName(name, subject), false);
}
