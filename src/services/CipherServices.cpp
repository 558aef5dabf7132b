// Encryption to the card's encipherment certificate, decryption on the card,
// and the password change of a user's key files.

#include <Poco/JSON/Object.h>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "pki/Pkcs12File.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

void doEncryptService(Call& call) {
    // Encryption and decryption always use the card, whatever "type" says,
    // and their checks report but do not stop them.
    KeyService service{"doEncyService",    nullptr,  {Check::SLOT, Check::DATA},
                       KeySource::SIGNING, "EM0071", "進行資料加密, 過程錯誤",
                       Keys::CARD};
    service.checksOnlyReport = true;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        std::string text;
        TextCodec::binToHex(source.encipher(call.request.data), text);
        result.set("cipherText", text);
        result.set("receiver", source.receiverName());
    });
}

void doDecryptService(Call& call) {
    KeyService service{"doDecyService", nullptr,   {Check::SLOT, Check::PIN}, KeySource::SIGNING, "ES0003",
                       "解密錯誤",      Keys::CARD};
    service.checksOnlyReport = true;
    // The ciphertext is "sign" when given, else "ciph", which is checked
    // (reported; the card then finds nothing to decrypt) with the others,
    // before the card is opened, as the PIN reaches the card then.
    if (call.request.sign.empty()) service.checks.push_back(Check::CIPHER_DATA);
    service.cardKeys = CardKeys::ENCIPHERMENT_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        const Request& request = call.request;
        std::string cipher;
        TextCodec::hexToBin(request.sign.empty() ? request.ciph : request.sign, cipher);
        const std::string plain = source.decrypt(cipher);
        const bool decrypted = !plain.empty();
        // The decrypted bytes go into the answer as they are; the answer's
        // writer keeps the frame UTF-8 (each ill-formed sequence as U+FFFD).
        result.set("data", plain);
        result.set("decryptResult", decrypted);
        result.set("receiver", source.receiverName());
        if (!decrypted) {
            // Reported with its own message only, not the card's details.
            call.errors.clear();
            Message::raise("ES0003", "解密錯誤");
        }
    });
}

void doChangePwdService(Call& call) {
    // Card PINs are not changed here: "type" "2" is refused after the first
    // checks, before any reader is touched.
    const KeyService service{
        "doChangePwdService",
        "chgPwd",
        {Check::REQUEST_TYPE, Check::PIN, Check::NEW_PIN, Check::FILE_SOURCE, Check::SLOT},
        KeySource::ENCIPHERMENT | KeySource::REWRITE,
        "EM0056",
        "更改密碼發生錯誤"};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object&) {
        const std::string& newPin = call.request.newPin;
        if (newPin == call.request.pin) return;
        // Both files change together, crash or not: never one under each password.
        source.changePassword(newPin);
    });
}
