/*
 * Runs a card session on the kit's handle, either opened without a PIN or logged in with one. Two
 * flags, open and logged in, steer every step: login replaces a plain session, and the destructor
 * logs out whatever is still open. The PIN is held as a member only between setPin and the login
 * attempt that consumes it.
 */
#include "card/CardSession.h"

#include <openssl/crypto.h>

#include "base/Message.h"
#include "card/CardCache.h"
#include "card/CardError.h"
#include "pki/PasswordGuard.h"

CardSession::CardSession(CardAccess& access, PasswordGuard& guard, std::string requester)
    : _access(access), _hold(access), _guard(guard), _requester(std::move(requester)) {}

CardSession::~CardSession() {
    wipePin();
    if (_open) {
        CardKit::LogoutToken(kit());
        _open = false;
        _loggedIn = false;
        Message::debug("登出卡片HiSecu.OK");
    }
}

void CardSession::wipePin() {
    // clear() alone only resets the length and would leave the digits in memory; OPENSSL_cleanse
    // is not optimised away.
    if (!_pin.empty()) OPENSSL_cleanse(&_pin[0], _pin.size());
    _pin.clear();
}

void CardSession::setPin(const std::string& pin) {
    // Wiped first, since the assignment may move to a new buffer and free the old one with its
    // digits.
    wipePin();
    _pin = pin;
}

CardKit::Rc CardSession::open() {
    if (_open) return 0;
    unsigned long deviceError = 0;
    const CardKit::Rc rc =
        CardKit::LoginToken(kit(), _access.slotId(), nullptr, deviceError, _access.boundCard());
    Message::debug("Login with null password , OK, result: returncode=%x, deviceError=%x",
                   static_cast<unsigned>(rc), static_cast<unsigned>(deviceError));
    if (rc == 0) _open = true;
    return rc;
}

CardKit::Rc CardSession::close() {
    if (!_open) return CardKit::NO_SESSION;
    const CardKit::Rc rc = CardKit::LogoutToken(kit());
    // Reset even when the logout fails, so the destructor does not try again.
    _open = false;
    _loggedIn = false;
    return rc;
}

void CardSession::login(const std::string& pin) {
    // In a logged-in session the given PIN is neither stored nor checked.
    if (_loggedIn) return;
    setPin(pin);
    login();
}

void CardSession::login() {
    if (_loggedIn) {
        wipePin();
        return;
    }
    // The PIN login opens a session of its own.
    if (_open) close();
    const CardKit::CardId* card = _access.boundCard();
    // Guessed PINs are slowed down as key file passwords are, per card and
    // requester; a refused one never reaches the card.
    PasswordGuard::Attempt attempt(_guard, card ? card->serial : "slot " + std::to_string(_access.slotId()),
                                   _requester, PasswordGuard::CARD);
    unsigned long deviceError = 0;
    CK_FLAGS pinFlags = 0;
    const CardKit::Rc rc = CardKit::LoginToken(kit(), _access.slotId(), &_pin, deviceError, card, &pinFlags);
    // Wiped whatever the result, so another try needs setPin again. After a failure no session is
    // open either, even if one was before.
    wipePin();
    if (rc == 0) {
        attempt.rightPassword();
        _open = true;
        _loggedIn = true;
        return;
    }
    if (CardError::isGuess(rc)) attempt.wrongPassword();
    if (CardError::ofLogin(rc) == CardError::Login::CARD_CHANGED) {
        // What the request read of the old card must not be used again.
        CardCache::drop(kit().path(), _access.slotId());
    }
    CardError::raiseLogin(rc, deviceError, pinFlags);
}
