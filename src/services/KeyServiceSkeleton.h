#pragma once

#include <Poco/JSON/Object.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ServiceError.h"
#include "services/KeySource.h"
#include "services/ParameterChecks.h"

struct Call;

// The road of every key-using service: card library session, checks, key
// source, work. A service names these in a KeyService and supplies its
// work; whatever fails on the road leaves it as a ServiceError, which the
// dispatch turns into the reply.

// The checks a service names, run in its order.
enum class Check {
    REQUEST_TYPE,
    FILE_SOURCE,
    SLOT,
    DATA,
    PIN,
    NEW_PIN,
    REMOTE_DN,
    SIGNATURE,
    CIPHER_DATA,
    ALGORITHM,
    REFERENCE_ID,
    CERT,
};

// What the checks found, for the work.
struct Chosen {
    Slot slot;                // SLOT
    PartnerEntryPtr partner;  // REMOTE_DN
    std::string algorithm;    // ALGORITHM
};

// Where a service's keys come from.
enum class Keys {
    BY_TYPE,  // the card for "type" "2", else the user's key files
    CARD,     // the card, whatever "type" says
    NONE,     // no key source: checks and work only
    FILES,    // the user's key files only, and no card library session at all
              // (pair with Check::FILE_SOURCE to refuse "type" "2")
};

struct KeyService {
    const char* name;  // logged when the service starts
    const char* func;  // "func" of the result, or null
    std::vector<Check> checks;
    int files;             // KeySource::Files wanted besides the signing file
    const char* failCode;  // reported for an unexpected failure of the work
    const char* failMessage;
    Keys keys = Keys::BY_TYPE;
    // Steps of the key source whose failures this service reports with a
    // code of its own.
    std::vector<Recode> recodes = {};
    // Run every check and go on whatever they report (their codes and
    // messages still reach the result).
    bool checksOnlyReport = false;
    // On the card (CardKeys::Pair flags): the pairs whose certificates the
    // work relies on, and those whose private keys it uses. What is kept of
    // the card is confirmed for them before the work runs (KeySource::openCard).
    int cardPairs = CardKeys::SIGNATURE_PAIR | CardKeys::ENCIPHERMENT_PAIR;
    int cardKeys = 0;
};

using KeyWork = std::function<void(KeySource& source, const Chosen& chosen, Poco::JSON::Object& result)>;

void runKeyService(Call& call, const KeyService& service, const KeyWork& work);

// Runs `checks` up to the first refusal, which ends the service (its code
// and message are in the reply); a check that fails otherwise ends it with
// its own code, or "ES0007" when it has none.
Chosen requireChecks(Call& call, const std::vector<Check>& checks);

// Runs `step`; a failure that carries no code of its own leaves it as `code`
// with `message` (which goes before the lines of earlier failures).
template <typename Step>
auto failingAs(const char* code, const char* message, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const ServiceError&) {
        throw;
    } catch (...) {
        throw ServiceError(code, message);
    }
}
