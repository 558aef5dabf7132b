// What a page can sign with: the readers or key store users, the
// certificates of a card or a user, and the service and card module versions.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "services/KeySource.h"
#include "base/ServiceError.h"
#include "card/MoicaSession.h"
#include "card/PCSCDevice.h"
#include "pki/PKCS12KeyStore.h"
#include "server/WebSocketRequestHandler.h"
#include "pki/X509Parser.h"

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
    try {
        if (readers) {
            MoicaSession::CardLock card(session);
            PCSCDevice::listToJson(*PCSCDevice::refresh_MOICA(session), text);
        } else {
            PKCS12KeyStore::listToJson(text);
        }
    } catch (const ServiceError& e) {
        errorCode = e.code();
        copyErrorList();
        return sendResult(log, ws, result);
    } catch (...) {
        fail(readers ? "EM0066" : "EM0065", readers ? "找不到讀卡機設備" : "選取設備無憑證");
        copyErrorList();
        return sendResult(log, ws, result);
    }

    try {
        result->set("deviceList", parseJson(text));
    } catch (...) {
        if (PCSCDevice::deviceList()->empty())
            fail("EM0066", "找不到讀卡機設備");
        else
            fail("EM0008", "不支援此種憑證");
    }
    return sendResult(log, ws, result);
}

bool WebSocketRequestHandler::doCertService(Poco::Logger& log, Poco::Net::WebSocket& ws) {
    const KeyService service{"doCertService", "cert", {&WebSocketRequestHandler::checkRequestType,
                                                        &WebSocketRequestHandler::checkSlot},
                             KeySource::ENCIPHERMENT, "EM0081", "憑證內容解析失敗"};
    return runKeyService(log, ws, service, [&](KeySource& source, Poco::JSON::Object& result) {
        X509* signCert = nullptr;
        X509* confCert = nullptr;
        if (source.isCard()) {
            signCert = source.card->signCert();
            confCert = source.card->keyxCert();
        } else {
            signCert = source.signing->certificate();
            if (source.encipherment != source.signing.get()) confCert = source.encipherment->certificate();
        }
        // A certificate that cannot be described is reported on its own,
        // without the error list.
        try {
            auto describe = [&](X509* cert, const char* key) {
                X509Parser parser(cert, source.label);
                std::string json;
                parser.toJson(json);
                log.information(json);
                result.set(key, parseJson(json));
                return parser.pem();
            };
            if (signCert) result.set("certPem", describe(signCert, "certInfo"));
            if (confCert) describe(confCert, "certInfoConf");
        } catch (...) {
            fail("EM0081", "憑證內容解析失敗");
        }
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
