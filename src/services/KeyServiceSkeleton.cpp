// The one road every key-using service takes: card library session, checks,
// key source, work, result. A service supplies its checks, the key files it
// needs, its work and the code it reports for an unexpected failure.

#include <Poco/JSON/Object.h>

#include "services/KeySource.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "server/WebSocketRequestHandler.h"

bool WebSocketRequestHandler::runChecks(const std::vector<Check>& checks) {
    try {
        for (Check check : checks)
            if (!(this->*check)()) return false;
        return true;
    } catch (const ServiceError& e) {
        // the slot check cannot load the card's module for a reader
        errorCode = e.code();
    } catch (...) {
        errorCode = "ES0007";
        messages.push_back("MoicaImple API啟用錯誤1");
    }
    return false;
}

bool WebSocketRequestHandler::openLibrary(KeySource& source, bool card) {
    try {
        source.openLibrary(card, slot);
        return true;
    } catch (const ServiceError& e) {
        errorCode = e.code();
    }
    copyErrorList();
    return false;
}

bool WebSocketRequestHandler::openKeySource(KeySource& source, int files, bool card) {
    try {
        if (card) {
            source.openCard(slot);
        } else {
            const PKCS12KeyStore::Entry user =
                _users && slot >= 0 && static_cast<size_t>(slot) < _users->size() ? (*_users)[static_cast<size_t>(slot)]
                                                                                  : nullptr;
            if (!user) {
                Message::raise("EM0014", "憑證讀取錯誤");
            }
            source.openFiles(user, pin, files);
        }
        return true;
    } catch (const ServiceError& e) {
        errorCode = e.code();
    } catch (...) {
        errorCode = card ? "ES0007" : "EM0014";
        messages.push_back(card ? "MoicaImple API啟用錯誤1" : "憑證讀取錯誤");
    }
    copyErrorList();
    return false;
}

bool WebSocketRequestHandler::runWork(const KeyService& service, KeySource& source, Poco::JSON::Object& result,
                                      const KeyWork& work) {
    try {
        work(source, result);
        return errorCode.empty();
    } catch (const ServiceError& e) {
        errorCode = e.code();
    } catch (...) {
        errorCode = service.failCode;
        messages.push_back(service.failMessage);
    }
    copyErrorList();
    return false;
}

bool WebSocketRequestHandler::runKeyService(Poco::Logger& log, Poco::Net::WebSocket& ws, const KeyService& service,
                                            const KeyWork& work) {
    KeySource source;
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    if (service.func) result->set("func", service.func);
    if (!openLibrary(source, type == "2")) return sendResult(log, ws, result);
    log.information(service.name);

    if (!runChecks(service.checks)) {
        copyErrorList();
        return sendResult(log, ws, result);
    }
    if (openKeySource(source, service.files, type == "2")) runWork(service, source, *result, work);
    return sendResult(log, ws, result);
}
