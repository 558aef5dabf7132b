#pragma once

// What the card's answers mean to the service, in one place. A PKCS#11
// return value becomes the kit's code where the kit calls the module
// (CardKit::fromCkr); the kit's code of a card login becomes the service's
// code and message here, and nowhere else.

#include <p11-kit/pkcs11.h>

#include "card/CardKit.h"

class CardError {
public:
    // What a kit code of a card login says.
    enum class Login {
        OK,              // 0: the session is open (and logged in, with a PIN)
        SESSION_EXISTS,  // another object's session is open on this thread
        CARD_CHANGED,    // the reader no longer holds the card the request read
        WRONG_PIN,       // CKR_PIN_INCORRECT
        PIN_LENGTH,      // CKR_PIN_LEN_RANGE
        PIN_LOCKED,      // CKR_PIN_LOCKED, or the token's locked flag
        OTHER,           // any other failure
    };
    static Login ofLogin(CardKit::Rc rc);

    // Whether a refused login spent one of the card's PIN tries (or would
    // have: a PIN of the wrong length or a locked card is a guess as well).
    static bool isGuess(CardKit::Rc rc);

    // Raises the service's code and message of a refused PIN login, from the
    // kit's code `rc`, the module's ulDeviceError (the card's status word, 0
    // without one) and the token's PIN flags after the refusal:
    //   wrong PIN, status word 0x63C1 (or, without one, CKF_USER_PIN_FINAL_TRY)
    //              "EM0072"; 0x63C2 "EM0073"; 0x63Cn, n > 2, "EM0006"; another
    //              status word "EM0074"; none "EM0006"
    //   PIN length "EM0078"; PIN locked "EM0074"; the reader holds another
    //   card "EM0008"; anything else "EM0075".
    [[noreturn]] static void raiseLogin(CardKit::Rc rc, unsigned long deviceError, CK_FLAGS pinFlags);
    // The request's card left its reader (or another took its place).
    [[noreturn]] static void raiseCardGone();
};
