// Encryption to the card's encipherment certificate, decryption on the card,
// and the password change of a user's key files.

#include <Poco/JSON/Object.h>

#include "base/Message.h"
#include "base/V49Util.h"
#include "pki/PKCS12KeyStore.h"
#include "server/WebSocketRequestHandler.h"
#include "services/KeySource.h"

namespace {

using Handler = WebSocketRequestHandler;

}  // namespace

bool WebSocketRequestHandler::doEncyService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    // Encryption and decryption always use the card, whatever "type" says,
    // and their checks report but do not stop them.
    KeyService service{"doEncyService", nullptr, {&Handler::checkSlot, &Handler::checkData},
                       KeySource::SIGNING, "EM0071", "進行資料加密, 過程錯誤", Keys::CARD};
    service.checksOnlyReport = true;
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        std::string cipher;
        source.card->encrypt(data, cipher, source.card->getKeyxPublicKey());
        if (cipher.empty()) Message::raise("EM0071", "進行資料加密, 過程錯誤");
        std::string text;
        V49Util::binToHex(cipher, text);
        result.set("cipherText", text);
        result.set("receiver", source.card->subjectRevLine());
    });
}

bool WebSocketRequestHandler::doDecyService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    KeyService service{"doDecyService", nullptr, {&Handler::checkSlot, &Handler::checkPin},
                       KeySource::SIGNING, "ES0003", "解密錯誤", Keys::CARD};
    service.checksOnlyReport = true;
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        std::string cipher;
        if (!sign.empty()) {
            V49Util::hexToBin(sign, cipher);
        } else {
            checkCipherData();
            V49Util::hexToBin(ciph, cipher);
        }
        std::string plain;
        source.card->decrypt(cipher, plain, pin);
        const bool decrypted = !plain.empty();
        // Decrypted bytes may be any text or none: they go out as UTF-8, like
        // the data of the other reading services.
        result.set("data", V49Util::cp950ToUtf8(plain));
        result.set("decryptResult", decrypted);
        result.set("receiver", source.card->subjectRevLine());
        if (!decrypted) {
            // Reported with its own message only, not the card's details.
            Message::err.clear();
            Message::raise("ES0003", "解密錯誤");
        }
    });
}

bool WebSocketRequestHandler::doChangePwdService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    // Card PINs are not changed here: "type" "2" is refused after the first
    // checks, before any reader is touched.
    const KeyService service{"doChangePwdService", "chgPwd",
                             {&Handler::checkRequestType, &Handler::checkPin, &Handler::checkNewPin,
                              &Handler::checkFileSource, &Handler::checkSlot},
                             KeySource::ENCIPHERMENT | KeySource::REWRITE, "EM0056", "更改密碼發生錯誤"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object&) {
        if (newPin == pin) return;
        std::vector<PKCS12KeyStore*> stores{source.signing.get()};
        if (source.separateEncipherment) stores.push_back(source.separateEncipherment.get());
        for (PKCS12KeyStore* store : stores) store->setPassword(newPin);
        // Both files change together, crash or not: never one under each password.
        PKCS12KeyStore::saveTogether(stores);
    });
}
