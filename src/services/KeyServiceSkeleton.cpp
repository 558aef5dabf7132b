// The one road every key-using service takes: card library session, checks,
// key source, work, result. A service supplies its checks, the key files it
// needs, its work and the code it reports for an unexpected failure; every
// failure on the road is turned into the result in runStage.

#include <Poco/JSON/Object.h>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "server/WebSocketRequestHandler.h"
#include "services/KeySource.h"

bool WebSocketRequestHandler::runStage(const char* fallbackCode, const char* fallbackMessage,
                                       const std::function<void()>& stage) {
    try {
        stage();
        return true;
    } catch (const ServiceError& e) {
        errorCode = e.code();
    } catch (...) {
        errorCode = fallbackCode;
        if (fallbackMessage) messages.push_back(fallbackMessage);
    }
    copyErrorList();
    return false;
}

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

bool WebSocketRequestHandler::runKeyService(Poco::Logger& log, Poco::Net::WebSocket& ws, const KeyService& service,
                                            const KeyWork& work) {
    const bool card = service.keys == Keys::CARD || (service.keys == Keys::BY_TYPE && type == "2");
    KeySource source;
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    if (service.func) result->set("func", service.func);

    // A card request without a loadable card module ends here with "ES0008";
    // a key file request never needs the module, and a key-files-only
    // service does not even open the library.
    if (service.keys != Keys::FILES &&
        !runStage("ES0008", nullptr, [&] { source.openLibrary(card || type == "2", slot); }))
        return sendResult(log, ws, result);
    log.information(service.name);

    if (service.checksOnlyReport) {
        for (Check check : service.checks) runChecks({check});
    } else if (!runChecks(service.checks)) {
        copyErrorList();
        return sendResult(log, ws, result);
    }

    if (service.keys != Keys::NONE) {
        const bool opened = card ? runStage("ES0007", "MoicaImple API啟用錯誤1", [&] { source.openCard(_readers, slot, pin); })
                                 : runStage("EM0014", "憑證讀取錯誤", [&] {
                                       source.openFiles(_users, slot, pin, service.files);
                                   });
        if (!opened) return sendResult(log, ws, result);
    }
    runStage(service.failCode, service.failMessage, [&] { work(source, *result); });
    return sendResult(log, ws, result);
}
