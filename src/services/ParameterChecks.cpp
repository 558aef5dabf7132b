// Checks of the request fields. Each check records its refusal in the reply
// (replacing any earlier code) and adds its message when the field may not be used.

#include "services/ParameterChecks.h"

#include "base/ServiceError.h"
#include "card/CardAccess.h"
#include "card/ReaderList.h"
#include "pki/KeyStoreFolder.h"
#include "services/Call.h"

namespace {

bool refuse(Call& call, const char* code, const char* message) {
    call.reply.refuse(code, message);
    return false;
}

}  // namespace

bool checkFileSource(Call& call) {
    return call.request.type != "2" || refuse(call, "EM0008", "不支援此種憑證");
}

bool checkRequestType(Call& call) {
    const std::string& type = call.request.type;
    return type == "0" || type == "2" || refuse(call, "EM0008", "不支援此種憑證");
}

Slot checkSlot(Call& call) {
    if (call.request.type == "2") return checkCardSlot(call);
    Slot chosen;
    try {
        call.users = call.keyStore().scanUsers();
    } catch (const ServiceError& e) {
        call.keep(e);
        refuse(call, e.code(), nullptr);
        return chosen;
    } catch (...) {
        refuse(call, "EM0067", "憑證使用者列表讀取失敗");
        return chosen;
    }
    const std::string& name = call.request.slotName;
    if (!name.empty()) {
        for (size_t i = 0; i < call.users->size(); ++i) {
            if ((*call.users)[i]->userName() == name) {
                chosen.valid = true;
                chosen.position = static_cast<int>(i);
                chosen.user = (*call.users)[i];
                return chosen;
            }
        }
    }
    refuse(call, "EM0004", "憑證不存在");
    return chosen;
}

Slot checkCardSlot(Call& call) {
    const int slot = call.request.slot;
    Slot chosen;
    // Throws "ES0008" when the module cannot be loaded for a reader position.
    CardAccess session(slot);
    try {
        CardAccess::CardLock card(session);
        call.readers = ReaderList::refresh(session);
    } catch (const ServiceError& e) {
        call.keep(e);
        refuse(call, "EM0066", "找不到讀卡機設備");
        return chosen;
    } catch (...) {
        refuse(call, "EM0066", "找不到讀卡機設備");
        return chosen;
    }
    if (slot < 0 || static_cast<size_t>(slot) >= call.readers->size()) {
        refuse(call, "EM0064", "選取設備無效");
        return chosen;
    }
    if (!(*call.readers)[static_cast<size_t>(slot)]->hasCard) {
        refuse(call, "EM0065", "選取設備無憑證");
        return chosen;
    }
    chosen.valid = true;
    chosen.position = slot;
    return chosen;
}

bool checkData(Call& call) { return !call.request.data.empty() || refuse(call, "EM0060", "傳入資料長度為0"); }

bool checkPin(Call& call) {
    // A NUL inside would cut the PIN or password where the card and OpenSSL
    // read it, so that a wrong one could open the key.
    const std::string& pin = call.request.pin;
    return (!pin.empty() && pin.find('\0') == std::string::npos) || refuse(call, "EM0006", "憑證密碼錯誤");
}

PartnerEntryPtr checkRemoteDn(Call& call) {
    const std::string& remoteDn = call.request.remoteDn;
    if (remoteDn.empty()) {
        refuse(call, "EM0083", "交易夥伴憑證名稱為空值");
        return nullptr;
    }
    try {
        call.partners = call.keyStore().scanPartners();
    } catch (const ServiceError& e) {
        call.keep(e);
        refuse(call, e.code(), nullptr);
        return nullptr;
    } catch (...) {
        refuse(call, "EM0084", "讀取交易夥伴憑證失敗");
        return nullptr;
    }
    for (const PartnerEntryPtr& partner : *call.partners)
        if (partner->serialHex() == remoteDn) return partner;
    refuse(call, "EM0004", "憑證不存在");
    return nullptr;
}

bool checkSignature(Call& call) { return !call.request.sign.empty() || refuse(call, "EM0009", "簽章值為空"); }

bool checkCipherData(Call& call) {
    return !call.request.ciph.empty() || refuse(call, "EM0063", "無被加密的資料欄");
}

bool checkAlgorithm(Call& call, std::string& algorithm) {
    const std::string& algo = call.request.algo;
    algorithm.clear();
    if (algo.empty()) return true;
    if (algo == "sha1" || algo == "SHA1") {
        algorithm = "sha1";
        return true;
    }
    if (algo == "sha256" || algo == "SHA256") {
        algorithm = "sha256";
        return true;
    }
    if (algo == "cert" || algo == "CERT" || algo == "default" || algo == "DEFAULT") return true;
    return refuse(call, "EM0029", "查無此演算法");
}

bool checkReferenceId(Call& call) {
    return !call.request.refId.empty() || refuse(call, "EM0091", "傳入 reference id 長度為零");
}

bool checkCert(Call& call) {
    return !call.request.authCert.empty() || !call.request.confCert.empty() ||
           refuse(call, "EM0092", "傳入憑證資料長度為0");
}

bool checkNewPin(Call& call) {
    const std::string& newPin = call.request.newPin;
    if (newPin.empty()) return refuse(call, "EM0095", "新密碼長度為0");
    // Files are written with the password as a C string: one with a NUL
    // inside would be saved cut short, under a password the user never gave.
    return newPin.find('\0') == std::string::npos || refuse(call, "EM0095", "新密碼含有不允許的字元");
}
