#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Slows down password guessing on key files and card PINs.
//
// Per key file (or card) and requester: after FREE_TRIES consecutive wrong
// passwords, every further attempt is refused, without trying the password
// (a refused PIN never reaches the card), until a
// back-off has passed; the back-off starts at 1 s and doubles with each
// further wrong password up to 5 minutes. Once the back-off regime has begun,
// one attempt at a time is let through, so a burst of parallel guesses gains
// nothing. A right password ends it all. Refusals are immediate: no request
// waits, so refused guessers hold no worker.
//
// The requester is the page's origin (one for all local programs, which send
// none): a page that guesses slows down itself only. Counted per file alone,
// one guess every five minutes from any page would keep the user's own page
// out for good.
//
// One guard counts for the whole service (the server builds it); tests
// build their own, with a clock of their own.
//
//   PasswordGuard::Attempt attempt(guard, path, origin);  // raises "EM0006" while refused
//   (a card: PasswordGuard::Attempt attempt(guard, serial, origin, PasswordGuard::CARD);)
//   ... try the password ...
//   attempt.wrongPassword();   or   attempt.rightPassword();
//
// Other failures (a missing or damaged file) are neither right nor wrong.
class PasswordGuard {
public:
    using Clock = std::chrono::steady_clock;

    static const int FREE_TRIES = 5;
    static constexpr std::chrono::seconds FIRST_BACKOFF{1};
    static constexpr std::chrono::seconds LONGEST_BACKOFF{300};

    // What a password opens: a key file, named by its path (one count
    // however the path names it), or a card, named by its token serial number.
    enum Subject { KEY_FILE, CARD };

    // `clock` is what the guard reads the time from; the steady clock when
    // empty.
    explicit PasswordGuard(std::function<Clock::time_point()> clock = nullptr) : _clock(std::move(clock)) {}
    PasswordGuard(const PasswordGuard&) = delete;
    PasswordGuard& operator=(const PasswordGuard&) = delete;

    class Attempt {
    public:
        // Raises "EM0006" with a message that says when to try again when
        // attempts on the file (or card) by `requester` (the page's origin;
        // empty for the local programs) are refused now.
        Attempt(PasswordGuard& guard, const std::string& name, const std::string& requester,
                Subject subject = KEY_FILE);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

        void wrongPassword();
        void rightPassword();

    private:
        PasswordGuard& _guard;
        std::string _key;
        bool _done = false;
    };

    // Raises as Attempt does, without starting an attempt: for callers that
    // would otherwise wait (for a lock) before they get to try.
    void check(const std::string& name, const std::string& requester, Subject subject = KEY_FILE);

    // The back-off after `wrong` consecutive wrong passwords (zero below FREE_TRIES).
    static Clock::duration backoff(int wrong);

private:
    struct Count {
        int wrong = 0;            // consecutive wrong passwords
        Clock::time_point until;  // no attempt before this, once `wrong` reached the free tries
        int trying = 0;           // attempts under way
    };
    using Counts = std::map<std::string, Count>;

    // Caller holds _lock.
    Clock::time_point now() const { return _clock ? _clock() : Clock::now(); }
    // Raises "EM0006" when attempts on `key` are refused now; otherwise
    // counts one more attempt under way when `start`.
    void admit(const std::string& key, const std::string& shown, bool start);
    void forgetIfIdle(Counts::iterator it);

    const std::function<Clock::time_point()> _clock;
    std::mutex _lock;
    // Guarded by _lock. Keyed by file (or card) and requester. Only pairs
    // that were tried are here, and an entry goes again once it has no wrong
    // password and no attempt under way; so there are at most as many as key
    // files times the origins the origin setting lets in.
    Counts _counts;
};
