// PKCS#7 (CMS) signatures, attached, detached or as S/MIME, with either key
// source, and S/MIME envelopes opened and made with the card.

#include <Poco/JSON/Object.h>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "formats/SmimeEnvelope.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

namespace {

// Name and "func" by the path's flag: detached first, then S/MIME.
struct Variant {
    const char* name;
    const char* func;
};

Variant variant(bool detached, bool smime, Variant detachedOne, Variant smimeOne, Variant plain) {
    return detached ? detachedOne : smime ? smimeOne : plain;
}

}  // namespace

void doP7SignService(Call& call) {
    const Variant v = variant(call.detached, call.smime, {"doP7SignDetachService", "P7_Sign_Detach"},
                              {"doSmimeSignService", "SMIME_Sign"}, {"doP7SignService", "P7_Sign"});
    KeyService service{
        v.name,   v.func,    {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN}, KeySource::PARTNER,
        "EM0015", "簽章失敗"};
    service.cardPairs = service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // The card's certificate is checked for use and validity; its chain
        // is the card issuer's business.
        source.checkSigningCertificate();
        X509* cert = source.signingCertificate();
        std::string signature;
        SoftwareKeyOps::p7Sign(cert, source.signingKey(), call.request.data, signature, call.detached,
                               call.smime);
        result.set("signature", signature);
        result.set("signer", source.signerName());
    });
}

void doP7VerifyService(Call& call) {
    const Variant v = variant(call.detached, call.smime, {"doP7VerifyDetachService", "P7_Verify_Detach"},
                              {"doSmimeVerifyService", "SMIME_Verify"}, {"doP7VerifyService", "P7_Verify"});
    KeyService service{v.name,
                       v.func,
                       {Check::SIGNATURE, Check::SLOT, Check::PIN, Check::REQUEST_TYPE},
                       KeySource::PARTNER,
                       "EM0005",
                       "驗章失敗"};
    service.cardPairs = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // The card only lends its label and its CA certificates: the
        // signer's certificate comes with the signature, so anyone can put a
        // partner's name in one; only its chain to a trust anchor says who
        // signed, on either key source.
        source.gatherTrustAnchors();
        source.letGo();
        std::string text = call.request.sign, content = call.request.data;
        const VerifiedCms verified = SoftwareKeyOps::p7Verify(text, content, call.detached, call.smime);
        SoftwareKeyOps pki(verified.signCert.get(), source.label());
        pki.parser().checkCertValid(false);
        pki.parser().verifyCert(nullptr, source.trustAnchors(), verified.signCert.get(),
                                source.partnerNames());
        const std::string& signedText = verified.data;
        result.set("verifyResult", true);
        result.set("singer", pki.parser().subjectRevLine());
        result.set("data",
                   TextCodec::IsUTF8(signedText.c_str()) ? signedText : TextCodec::cp950ToUtf8(signedText));
    });
}

void doSmimeEncryptService(Call& call) {
    // Always the card, whatever "type" says (the slot check alone reads it:
    // a key store user names the reader at that user's position); the
    // message is enciphered for the card's own signature certificate.
    KeyService service{"doSmimeEncryptService",
                       nullptr,
                       {Check::SLOT, Check::DATA, Check::PIN},
                       KeySource::SIGNING,
                       "EM0071",
                       "進行資料加密, 過程錯誤",
                       Keys::CARD,
                       // A card that signs nothing enciphers nothing.
                       {{KeyStep::SIGNING, "EM0015", "EM0071", "進行資料加密, 過程錯誤"}}};
    service.cardPairs = service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // The card signs the data first.
        const std::string signature = source.sign(call.request.data);
        EVP_PKEY* key = source.signingKey();
        X509* cert = source.signingCertificate();
        std::string message;
        SmimeEnvelope::toKXSmimeCMSCrypt(cert, key, cert, call.request.data, signature, message, nullptr);
        result.set("cipherText", message);
    });
}

void doSmimeDecryptService(Call& call) {
    // Always the card, and no checks: whatever fails below (no reader, no
    // card, the PIN) is reported with its own code.
    KeyService service{
        "doSmimeDecryptService", nullptr, {}, KeySource::SIGNING, "EC0001", "解密錯誤", Keys::CARD};
    service.cardPairs = service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        EVP_PKEY* key = source.signingKey();
        const std::string& text = call.request.sign.empty() ? call.request.data : call.request.sign;
        result.set("data", SmimeEnvelope::decipherToHex(key, source.signingCertificate(), text));
    });
}
