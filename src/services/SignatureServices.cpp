// Raw signatures over the request's data text: sign, verify with a
// partner's certificate, verify with the user's own, and digest.

#include <Poco/JSON/Object.h>

#include "services/KeySource.h"
#include "base/Message.h"
#include "base/V49Util.h"
#include "server/WebSocketRequestHandler.h"
#include "pki/X509Parser.h"
#include "formats/X509PkiImpl.h"

namespace {

using Handler = WebSocketRequestHandler;

std::string hex(const std::string& bytes) {
    std::string out;
    V49Util::binToHex(bytes, out);
    return out;
}

std::string bytesOfHex(const std::string& text) {
    std::string out;
    V49Util::hexToBin(text, out);
    return out;
}

}  // namespace

bool WebSocketRequestHandler::doSignService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doSignService", "sign",
                             {&Handler::checkRequestType, &Handler::checkData, &Handler::checkSlot, &Handler::checkPin},
                             KeySource::ENCIPHERMENT | KeySource::PARTNER, "EM0015", "簽章失敗"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        std::string signature;
        std::string signer;
        if (source.isCard()) {
            MoicaImpl& card = *source.card;
            if (card.signCert()) result.set("certPem", X509Parser(card.signCert()).pem());
            card.sign(data, signature, pin, -1);
            signer = card.subjectRevLine();
        } else {
            X509* cert = source.signing->certificate();
            X509PkiImpl pki(cert, source.label);
            pki.parser().checkCertValid(false);
            pki.parser().verifyCert(source.signing->certificateList(), source.partner->certificateList(), cert);
            pki.sign(data, signature, source.signing->privateKey(), nullptr);
            signer = pki.parser().subjectRevLine();
        }
        // No signature is a failure, not an empty success.
        if (signature.empty()) {
            Message::raise("EM0015", "簽章失敗");
        }
        result.set("signature", hex(signature));
        result.set("signer", signer);
    });
}

bool WebSocketRequestHandler::doVeryService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doVeryService", "verify",
                             {&Handler::checkRequestType, &Handler::checkData, &Handler::checkSlot, &Handler::checkPin,
                              &Handler::checkRemoteDn, &Handler::checkSignature},
                             KeySource::ENCIPHERMENT | KeySource::PARTNER, "EM0005", "驗章失敗"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        // The card only lends its label: the partner's certificate verifies.
        source.card.reset();
        const PKCS12KeyStore::Entry& partnerEntry = (*_partners)[static_cast<size_t>(remoteIndex)];
        X509* cert = partnerEntry->certificate();
        X509PkiImpl pki(cert, source.label);
        pki.parser().checkCertValid(false);
        if (!pki.verify(data, bytesOfHex(sign), cert)) {
            fail("EM0005", "驗章失敗");
            return;
        }
        if (type == "0") pki.parser().verifyCert(nullptr, source.partner->certificateList(), cert);
        result.set("verifyResult", true);
        result.set("singer", pki.parser().subjectRevLine());
        result.set("data", data);
    });
}

bool WebSocketRequestHandler::doSelfVeryService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doSelfVeryService", "selfVerify",
                             {&Handler::checkRequestType, &Handler::checkData, &Handler::checkSlot, &Handler::checkPin,
                              &Handler::checkSignature},
                             KeySource::ENCIPHERMENT | KeySource::PARTNER, "EM0005", "驗章失敗"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        const std::string signature = bytesOfHex(sign);
        std::string signer;
        if (source.isCard()) {
            MoicaImpl& card = *source.card;
            Message::debug("Test Self sign and verify it api at=%x", static_cast<unsigned>(card.getSlot()));
            if (!card.verify(data, signature, card.signCert(), -1)) {
                fail("EM0005", "驗章失敗");
                return;
            }
            signer = card.subjectRevLine();
        } else {
            X509* cert = source.signing->certificate();
            X509PkiImpl pki(cert, source.label);
            pki.parser().checkCertValid(false);
            if (!pki.verify(data, signature, cert)) {
                fail("EM0005", "驗章失敗");
                return;
            }
            pki.parser().verifyCert(nullptr, source.partner->certificateList(), cert);
            signer = pki.parser().subjectRevLine();
        }
        result.set("verifyResult", true);
        result.set("singer", signer);
        result.set("data", data);
    });
}

bool WebSocketRequestHandler::doHashService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    log.information("doHashService");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "digest");
    if (!runChecks({&Handler::checkalgorithm, &Handler::checkData})) {
        copyErrorList();
        return sendResult(log, ws, result);
    }

    std::string digest;
    if (!algo.empty()) {
        // A named algorithm needs no key: the host hashes.
        X509PkiImpl::digest(data, digest, algo);
        result->set("hashEng", "OPENSSL");
    } else {
        KeySource source;
        if (!openLibrary(source, type == "2")) return sendResult(log, ws, result);
        if (!runChecks({&Handler::checkRequestType, &Handler::checkSlot, &Handler::checkPin})) {
            copyErrorList();
            return sendResult(log, ws, result);
        }
        if (!openKeySource(source, KeySource::SIGNING, type == "2")) return sendResult(log, ws, result);
        const KeyService service{"doHashService", "digest", {}, KeySource::SIGNING, "EM0082", "雜湊值計算失敗"};
        const bool worked = runWork(service, source, *result, [&](KeySource& keys, Poco::JSON::Object& data) {
            if (keys.isCard()) {
                keys.card->digest(this->data, digest, -1);
                algo = keys.card->getHashAlgoName(keys.card->signatureAlgorithmNid());
                data.set("hashEng", "MOICA");
            } else {
                X509PkiImpl pki(keys.signing->certificate(), keys.label);
                pki.digestWithX509(this->data, digest, nullptr);
                data.set("hashEng", "OPENSSL");
            }
        });
        if (!worked) return sendResult(log, ws, result);
    }

    if (digest.empty()) {
        fail("EM0082", "雜湊值計算失敗");
    } else {
        result->set("digest", hex(digest));
        result->set("algorithm", algo);
    }
    return sendResult(log, ws, result);
}
