// What a page can sign with: the readers or key store users, the
// certificates of a card or a user, and the service and card module versions.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/Message.h"
#include "card/MoicaSession.h"
#include "card/PCSCDevice.h"
#include "pki/PKCS12KeyStore.h"
#include "pki/X509Parser.h"
#include "server/WebSocketRequestHandler.h"
#include "services/KeySource.h"

namespace {

Poco::Dynamic::Var parseJson(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

}  // namespace

bool WebSocketRequestHandler::doListService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    MoicaSession session(-1);
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "list");
    const bool readers = type == "2";

    std::string text;
    const bool listed = runStage(readers ? "EM0066" : "EM0065", readers ? "找不到讀卡機設備" : "選取設備無憑證", [&] {
        if (readers) {
            MoicaSession::CardLock card(session);
            PCSCDevice::listToJson(*PCSCDevice::refresh_MOICA(session), text);
        } else {
            PKCS12KeyStore::listToJson(text);
        }
    });
    if (!listed) return sendResult(log, ws, result);

    runStage("EM0008", "不支援此種憑證", [&] {
        try {
            result->set("deviceList", parseJson(text));
        } catch (...) {
            if (PCSCDevice::deviceList()->empty()) Message::raise("EM0066", "找不到讀卡機設備");
            throw;
        }
    });
    return sendResult(log, ws, result);
}

bool WebSocketRequestHandler::doCertService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doCertService", "cert", {&WebSocketRequestHandler::checkRequestType,
                                                        &WebSocketRequestHandler::checkSlot},
                             KeySource::ENCIPHERMENT, "EM0081", "憑證內容解析失敗"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        X509* signCert = source.signingCertificate();
        // A one-file user has no second certificate to describe.
        X509* confCert = source.isCard() || source.encipherment != source.signing.get()
                             ? source.enciphermentCertificate()
                             : nullptr;
        auto describe = [&](X509* cert, const char* key) {
            X509Parser parser(cert, source.label());
            std::string json;
            parser.toJson(json);
            result.set(key, parseJson(json));
            return parser.pem();
        };
        if (signCert) result.set("certPem", describe(signCert, "certInfo"));
        if (confCert) describe(confCert, "certInfoConf");
    });
}

bool WebSocketRequestHandler::doVersionService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    MoicaSession session(-1);
    log.information("doVersionService");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("func", "version");
    result->set("version", "1.2.0");
    try {
        const std::string description = MoicaSession::libraryDescription();
        result->set("hiCOS", description.empty() ? std::string("HiCOS3 Not installed") : description);
    } catch (...) {
        result->set("hiCOS", "HiCOS3 Tool not installed");
    }
    return sendResult(log, ws, result);
}
