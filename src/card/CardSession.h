#pragma once

// One request's use of the card: the PKCS#11 session it opens on its reader
// and card, and its one PIN login. The object holds the card from its birth
// to its end, opens the session when first asked, logs in at most once
// however often it is asked, and when it goes it logs out and closes the
// session it opened.
//
// The PIN is copied in once (setPin or login) and wiped as soon as the login
// has used it, or when the object goes without a login: no other copy of it
// is kept here.
//
// The kit handle has one PKCS#11 session for the whole process, so another
// CardSession on the same thread (nested inside this one) finds the session
// taken and uses it without closing it (open() answers SESSION_EXISTS).

#include <string>

#include "card/CardAccess.h"
#include "card/CardKit.h"

class PasswordGuard;

class CardSession {
public:
    // Takes the card; opens nothing yet. `access` names the reader and card
    // (bindSlot, bindCard) and must outlive this object.
    // Wrong PINs count in `guard` (which must outlive this object) against
    // `requester`: the page's origin, empty for the local programs.
    CardSession(CardAccess& access, PasswordGuard& guard, std::string requester = std::string());
    ~CardSession();
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    // Opens a session without the PIN unless this object has one open. The
    // kit's code: 0 when this object's session is open; SESSION_EXISTS when
    // another object has the kit's session open (that one stays and is
    // used); CARD_CHANGED when the reader no longer holds the bound card;
    // another failure otherwise.
    CardKit::Rc open();

    // The PIN of this object's one login, kept (wiped when used) until then.
    void setPin(const std::string& pin);
    // Logs the user in with the PIN set before (or given), unless this object
    // is logged in already; a session without PIN that this object opened is
    // closed first. The PIN is wiped once the card has had it. Guessed PINs
    // are slowed down per card and requester (PasswordGuard). Raises the
    // PIN codes of CardError::raiseLogin; "EM0008" when the reader no longer
    // holds the bound card (the PIN never reaches another).
    void login();
    void login(const std::string& pin);
    bool loggedIn() const { return _loggedIn; }
    bool isOpen() const { return _open; }

    // Logs out and closes the session this object opened; the kit's code,
    // NO_SESSION when it has none open.
    CardKit::Rc close();

    CardAccess& access() const { return _access; }
    CardKit::Handle& kit() const { return _access.kit(); }

private:
    void wipePin();

    CardAccess& _access;
    CardAccess::CardLock _hold;
    bool _open = false;
    bool _loggedIn = false;
    std::string _pin;
    PasswordGuard& _guard;
    const std::string _requester;
};
