// Encryption to the card's encipherment certificate, decryption on the card,
// and the password change of a user's key files.

#include <Poco/JSON/Object.h>

#include "services/KeySource.h"
#include "base/Message.h"
#include "pki/PKCS12KeyStore.h"
#include "base/V49Util.h"
#include "server/WebSocketRequestHandler.h"

namespace {

using Handler = WebSocketRequestHandler;

}  // namespace

bool WebSocketRequestHandler::doEncyService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    // Encryption and decryption always use the card, whatever "type" says.
    KeySource source;
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    if (!openLibrary(source, true)) return sendResult(log, ws, result);
    log.information("doEncyService");
    // These checks report, but the service goes on.
    runChecks({&Handler::checkSlot});
    runChecks({&Handler::checkData});
    if (!openKeySource(source, KeySource::SIGNING, true)) return sendResult(log, ws, result);

    const KeyService service{"doEncyService", nullptr, {}, KeySource::SIGNING, "EM0071", "進行資料加密, 過程錯誤"};
    runWork(service, source, *result, [&](KeySource& keys, Poco::JSON::Object& out) {
        std::string cipher;
        keys.card->encrypt(data, cipher, keys.card->getKeyxPublicKey());
        if (cipher.empty()) success = false;
        std::string text;
        V49Util::binToHex(cipher, text);
        out.set("cipherText", text);
        out.set("receiver", keys.card->subjectRevLine());
    });
    return sendResult(log, ws, result);
}

bool WebSocketRequestHandler::doDecyService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    KeySource source;
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    if (!openLibrary(source, true)) return sendResult(log, ws, result);
    log.information("doDecyService");
    runChecks({&Handler::checkSlot});
    runChecks({&Handler::checkPin});
    if (!openKeySource(source, KeySource::SIGNING, true)) return sendResult(log, ws, result);

    const KeyService service{"doDecyService", nullptr, {}, KeySource::SIGNING, "ES0003", "解密錯誤"};
    runWork(service, source, *result, [&](KeySource& keys, Poco::JSON::Object& out) {
        std::string cipher;
        if (!sign.empty()) {
            V49Util::hexToBin(sign, cipher);
        } else {
            checkCipherData();
            V49Util::hexToBin(ciph, cipher);
        }
        std::string plain;
        keys.card->decrypt(cipher, plain, pin);
        const bool decrypted = !plain.empty();
        if (!decrypted) {
            messages.push_back("解密錯誤");
            errorCode = "ES0003";
        }
        // Decrypted bytes may be any text or none: they go out as UTF-8, like
        // the data of the other reading services.
        out.set("data", V49Util::IsUTF8(plain.c_str()) ? plain : V49Util::cp950ToUtf8(plain));
        out.set("decryptResult", decrypted);
        out.set("receiver", keys.card->subjectRevLine());
        success = decrypted;
    });
    return sendResult(log, ws, result);
}

bool WebSocketRequestHandler::doChangePwdService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    KeySource source;
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "chgPwd");
    if (!openLibrary(source, type == "2")) return sendResult(log, ws, result);
    log.information("doChangePwdService");
    if (!runChecks({&Handler::checkRequestType, &Handler::checkPin, &Handler::checkNewPin})) {
        copyErrorList();
        return sendResult(log, ws, result);
    }
    if (type == "2") {
        // Card PINs are not changed here.
        fail("EM0008", "不支援此種憑證");
        return sendResult(log, ws, result);
    }
    if (!runChecks({&Handler::checkSlot})) {
        copyErrorList();
        return sendResult(log, ws, result);
    }
    if (!openKeySource(source, KeySource::ENCIPHERMENT, false)) return sendResult(log, ws, result);
    if (newPin == pin) return sendResult(log, ws, result);

    std::vector<PKCS12KeyStore*> stores{source.signing.get()};
    if (source.separateEncipherment) stores.push_back(source.separateEncipherment.get());

    const KeyService service{"doChangePwdService", "chgPwd", {}, KeySource::ENCIPHERMENT, "EM0056",
                             "更改密碼發生錯誤"};
    runWork(service, source, *result, [&](KeySource&, Poco::JSON::Object&) {
        // Every file is copied aside before any is rewritten: a failed backup
        // leaves all files as they were.
        for (PKCS12KeyStore* store : stores) {
            std::string backup;
            PKCS12KeyStore::backupPath(store->path(), backup);
            if (!PKCS12KeyStore::copyfile(store->path(), backup)) {
                Message::raise("EM0096", "檔案無寫入權限:%s", backup.c_str());
            }
        }
        size_t written = 0;
        try {
            for (PKCS12KeyStore* store : stores) {
                store->setPassword(newPin);
                store->savePKCS12(store->path(), "");
                ++written;
            }
        } catch (...) {
            // Do not leave the user with files under two passwords.
            for (size_t i = 0; i < written; ++i) {
                try {
                    stores[i]->setPassword(pin);
                    stores[i]->savePKCS12(stores[i]->path(), "");
                } catch (...) {
                }
            }
            throw;
        }
    });
    return sendResult(log, ws, result);
}
