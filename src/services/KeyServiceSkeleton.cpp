// The one road every key-using service takes: card library session, checks,
// key source, work. A service supplies its checks, the key files it needs,
// its work and the code it reports for an unexpected failure; every failure
// on the road leaves it as a ServiceError.

#include "services/KeyServiceSkeleton.h"

#include <Poco/JSON/Object.h>

#include "services/Call.h"
#include "services/KeySource.h"

namespace {

// Runs one check; false when it refused its field.
bool runCheck(Call& call, Check check, Chosen& chosen) {
    switch (check) {
        case Check::REQUEST_TYPE:
            return checkRequestType(call);
        case Check::FILE_SOURCE:
            return checkFileSource(call);
        case Check::SLOT:
            chosen.slot = checkSlot(call);
            return static_cast<bool>(chosen.slot);
        case Check::DATA:
            return checkData(call);
        case Check::PIN:
            return checkPin(call);
        case Check::NEW_PIN:
            return checkNewPin(call);
        case Check::REMOTE_DN:
            chosen.partner = checkRemoteDn(call);
            return static_cast<bool>(chosen.partner);
        case Check::SIGNATURE:
            return checkSignature(call);
        case Check::CIPHER_DATA:
            return checkCipherData(call);
        case Check::ALGORITHM:
            return checkAlgorithm(call, chosen.algorithm);
        case Check::REFERENCE_ID:
            return checkReferenceId(call);
        case Check::CERT:
            return checkCert(call);
    }
    return false;
}

}  // namespace

Chosen requireChecks(Call& call, const std::vector<Check>& checks) {
    Chosen chosen;
    for (Check check : checks) {
        // the slot check cannot load the card's module for a reader
        const bool passed =
            failingAs("ES0007", "MoicaImple API啟用錯誤1", [&] { return runCheck(call, check, chosen); });
        if (!passed) throw ServiceError(call.reply.refusal() ? call.reply.refusal() : "ES0007");
    }
    return chosen;
}

void runKeyService(Call& call, const KeyService& service, const KeyWork& work) {
    const Request& request = call.request;
    const bool card = service.keys == Keys::CARD || (service.keys == Keys::BY_TYPE && request.type == "2");
    KeySource& source = call.keys;
    Poco::JSON::Object& result = *call.reply.data;
    if (service.func) result.set("func", service.func);

    // A card request without a loadable card module ends here with "ES0008".
    // A key file request never needs the module, so it does not load it: on
    // a desktop whose module is p11-kit's proxy that would load every card
    // module of the machine before the first signature.
    if (service.keys != Keys::FILES && (card || request.type == "2"))
        failingAs("ES0008", nullptr, [&] { source.openLibrary(request.slot); });
    call.log.information(service.name);

    Chosen chosen;
    if (service.checksOnlyReport) {
        // Refusals stay in the reply; the service goes on.
        for (Check check : service.checks) runCheck(call, check, chosen);
    } else {
        chosen = requireChecks(call, service.checks);
    }

    if (service.keys != Keys::NONE) {
        // The reader is the position the slot check chose: for a card road
        // that a key store user names, the position of that user in the key
        // store's list; "slot" as it came when no check chose one.
        const int position = chosen.slot ? chosen.slot.position : request.slot;
        if (card)
            failingAs("ES0007", "MoicaImple API啟用錯誤1", [&] {
                source.openCard(call.readers, position, request.pin, service.cardPairs, service.cardKeys,
                                service.recodes);
            });
        else
            failingAs("EM0014", "憑證讀取錯誤", [&] {
                source.openFiles(chosen.slot.user, request.pin, service.files, service.recodes);
            });
    }
    failingAs(service.failCode, service.failMessage, [&] { work(source, chosen, result); });
}
