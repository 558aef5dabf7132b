// XML signatures for web pages, made and checked with the user's key files:
// enveloping, enveloped, and the verification of a signed document. The card
// is refused after the first checks, before the card library is opened.

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "formats/X509PkiImpl.h"
#include "formats/XmlSignature.h"
#include "pki/PKCS12KeyStore.h"
#include "pki/X509Parser.h"
#include "server/WebSocketRequestHandler.h"
#include "services/KeySource.h"

namespace {

using Handler = WebSocketRequestHandler;

}  // namespace

bool WebSocketRequestHandler::doXMLEnvelopingSign(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doXMLEnvelopingSignService",
                             "XML_EnvelopingSign",
                             {&Handler::checkRequestType, &Handler::checkData, &Handler::checkPin,
                              &Handler::checkFileSource, &Handler::checkSlot},
                             KeySource::SIGNING,
                             "EM0015",
                             "簽章失敗",
                             Keys::FILES};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        // No validity or chain check: the signer's certificate is judged by whoever verifies.
        std::string out;
        XmlSignature::toXMLEnvelopingSign(source.signingCertificate(), source.signingKey(), data, out);
        result.set("singer", source.signerName());
        result.set("signature", out);
    });
}

bool WebSocketRequestHandler::doXMLEnvelopedSign(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doXMLEnvelopedSignService",
                             "XML_EnvelopedSign",
                             {&Handler::checkRequestType, &Handler::checkData, &Handler::checkPin,
                              &Handler::checkReferenceId, &Handler::checkFileSource, &Handler::checkSlot},
                             KeySource::SIGNING,
                             "EM0015",
                             "簽章失敗",
                             Keys::FILES};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        std::string out;
        XmlSignature::toXMLEnvelopedSign(source.signingCertificate(), source.signingKey(), data, refId, sigId,
                                         out);
        result.set("singer", source.signerName());
        result.set("signature", out);
    });
}

bool WebSocketRequestHandler::doXMLVerify(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doXMLVerifyService",
                             "XML_Verify",
                             {&Handler::checkRequestType, &Handler::checkSignature, &Handler::checkPin,
                              &Handler::checkFileSource, &Handler::checkSlot},
                             KeySource::SIGNING,
                             "EM0005",
                             "驗章失敗",
                             Keys::FILES};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        // The partner file is opened here rather than with the key files: a
        // missing one has a code of its own.
        try {
            source.partner = PKCS12KeyStore::getP12Instance(source.user->tpPath(), "");
        } catch (const ServiceError&) {
            Message::raise("EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證");
        }
        const VerifiedXml verified = XmlSignature::getXmlSignInstance(sign, source.signingCertificate());

        X509PkiImpl signer(verified.signCert.get(), source.label());
        signer.parser().checkCertValid(false);
        if (type == "0")
            signer.parser().verifyCert(nullptr, source.partnerCertificates(), verified.signCert.get());
        result.set("verifyResult", true);
        result.set("data", verified.data);
        result.set("singer", signer.parser().subjectRevLine());
    });
}
