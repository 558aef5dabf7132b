// Checks of the request fields. Each check sets `errorCode` (replacing any
// earlier one) and adds its message when the field may not be used.

#include "base/ServiceError.h"
#include "card/MoicaSession.h"
#include "card/PCSCDevice.h"
#include "pki/PKCS12KeyStore.h"
#include "server/WebSocketRequestHandler.h"

bool WebSocketRequestHandler::checkFailed(const char* code, const char* message) {
    errorCode = code;
    if (message) messages.push_back(message);
    return false;
}

bool WebSocketRequestHandler::checkFileSource() { return type != "2" || checkFailed("EM0008", "不支援此種憑證"); }

bool WebSocketRequestHandler::checkRequestType() {
    return type == "0" || type == "2" || checkFailed("EM0008", "不支援此種憑證");
}

bool WebSocketRequestHandler::checkSlot() {
    if (type != "2") {
        try {
            _users = PKCS12KeyStore::getAllUsers();
        } catch (const ServiceError& e) {
            return checkFailed(e.code(), nullptr);
        } catch (...) {
            return checkFailed("EM0067", "憑證使用者列表讀取失敗");
        }
        if (!slotName.empty()) {
            for (size_t i = 0; i < _users->size(); ++i) {
                if ((*_users)[i]->userName() == slotName) {
                    slot = static_cast<int>(i);
                    return true;
                }
            }
        }
        return checkFailed("EM0004", "憑證不存在");
    }
    return checkCardSlot();
}

bool WebSocketRequestHandler::checkCardSlot() {
    // Throws "ES0008" when the module cannot be loaded for a reader position.
    MoicaSession session(slot);
    try {
        MoicaSession::CardLock card(session);
        _readers = PCSCDevice::refresh_MOICA(session);
    } catch (...) {
        return checkFailed("EM0066", "找不到讀卡機設備");
    }
    if (slot < 0 || static_cast<size_t>(slot) >= _readers->size()) return checkFailed("EM0064", "選取設備無效");
    return (*_readers)[static_cast<size_t>(slot)]->_isReady || checkFailed("EM0065", "選取設備無憑證");
}

bool WebSocketRequestHandler::checkData() { return !data.empty() || checkFailed("EM0060", "傳入資料長度為0"); }

bool WebSocketRequestHandler::checkPin() {
    // A NUL inside would cut the PIN or password where the card and OpenSSL
    // read it, so that a wrong one could open the key.
    return (!pin.empty() && pin.find('\0') == std::string::npos) || checkFailed("EM0006", "憑證密碼錯誤");
}

bool WebSocketRequestHandler::checkRemoteDn() {
    if (remoteDn.empty()) return checkFailed("EM0083", "交易夥伴憑證名稱為空值");
    try {
        _partners = PKCS12KeyStore::getAllTpCert();
    } catch (const ServiceError& e) {
        return checkFailed(e.code(), nullptr);
    } catch (...) {
        return checkFailed("EM0084", "讀取交易夥伴憑證失敗");
    }
    for (size_t i = 0; i < _partners->size(); ++i) {
        if ((*_partners)[i]->serialHex() == remoteDn) {
            remoteIndex = static_cast<int>(i);
            return true;
        }
    }
    return checkFailed("EM0004", "憑證不存在");
}

bool WebSocketRequestHandler::checkSignature() { return !sign.empty() || checkFailed("EM0009", "簽章值為空"); }

bool WebSocketRequestHandler::checkCipherData() { return !ciph.empty() || checkFailed("EM0063", "無被加密的資料欄"); }

bool WebSocketRequestHandler::checkalgorithm() {
    if (algo.empty()) return true;
    if (algo == "sha1" || algo == "SHA1") {
        algo = "sha1";
        return true;
    }
    if (algo == "sha256" || algo == "SHA256") {
        algo = "sha256";
        return true;
    }
    if (algo == "cert" || algo == "CERT" || algo == "default" || algo == "DEFAULT") {
        algo.clear();
        return true;
    }
    return checkFailed("EM0029", "查無此演算法");
}

bool WebSocketRequestHandler::checkReferenceId() { return !refId.empty() || checkFailed("EM0091", "傳入 reference id 長度為零"); }

bool WebSocketRequestHandler::checkCert() {
    return !authCert.empty() || !confCert.empty() || checkFailed("EM0092", "傳入憑證資料長度為0");
}

bool WebSocketRequestHandler::checkNewPin() {
    if (newPin.empty()) return checkFailed("EM0095", "新密碼長度為0");
    // Files are written with the password as a C string: one with a NUL
    // inside would be saved cut short, under a password the user never gave.
    return newPin.find('\0') == std::string::npos || checkFailed("EM0095", "新密碼含有不允許的字元");
}
