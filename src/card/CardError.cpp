#include "card/CardError.h"

#include "base/Message.h"

CardError::Login CardError::ofLogin(CardKit::Rc rc) {
    switch (rc) {
        case 0:
            return Login::OK;
        case CardKit::SESSION_EXISTS:
            return Login::SESSION_EXISTS;
        case CardKit::CARD_CHANGED:
            return Login::CARD_CHANGED;
        case CardKit::PIN_INCORRECT:
            return Login::WRONG_PIN;
        case CardKit::PIN_LEN_RANGE:
            return Login::PIN_LENGTH;
        case CardKit::PIN_LOCKED:
            return Login::PIN_LOCKED;
        default:
            return Login::OTHER;
    }
}

bool CardError::isGuess(CardKit::Rc rc) {
    switch (ofLogin(rc)) {
        case Login::WRONG_PIN:
        case Login::PIN_LENGTH:
        case Login::PIN_LOCKED:
            return true;
        default:
            return false;
    }
}

void CardError::raiseCardGone() { Message::raise("EM0008", "不支援此種憑證"); }

void CardError::raiseLogin(CardKit::Rc rc, unsigned long deviceError, CK_FLAGS pinFlags) {
    const unsigned code = static_cast<unsigned>(rc);
    switch (ofLogin(rc)) {
        case Login::WRONG_PIN: {
            const bool statusWord = deviceError != 0;
            if (deviceError == CardKit::DEVICE_ONE_TRY_LEFT ||
                (!statusWord && (pinFlags & CKF_USER_PIN_FINAL_TRY))) {
                Message::raise("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", code);
            }
            if (deviceError == CardKit::DEVICE_TWO_TRIES_LEFT) {
                Message::raise("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", code);
            }
            // A card that says it has more tries left is not locked; only a
            // module that passes the card's word on may be read as counting.
            if ((deviceError & CardKit::DEVICE_TRIES_LEFT_MASK) == CardKit::DEVICE_TRIES_LEFT &&
                (deviceError & 0xF) > 2) {
                Message::raise("EM0006", "登入失敗，密碼錯誤，剩餘%u次機會:%x",
                               static_cast<unsigned>(deviceError & 0xF), code);
            }
            if (statusWord) {
                Message::raise("EM0074", "登入失敗，已鎖卡:%x", code);
            }
            // Without the card's word nothing is known of the tries left (a
            // module's count-low flag only says that a wrong PIN came before).
            Message::raise("EM0006", "登入失敗，密碼錯誤:%x", code);
        }
        case Login::PIN_LENGTH:
            Message::raise("EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: %x", code);
        case Login::PIN_LOCKED:
            Message::raise("EM0074", "已鎖卡:%x", code);
        case Login::CARD_CHANGED:
            raiseCardGone();
        default:
            Message::raise("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", code);
    }
}
