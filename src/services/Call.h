#pragma once

#include <Poco/Logger.h>

#include <string>
#include <vector>

#include "base/ServiceError.h"
#include "card/ReaderList.h"
#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"
#include "services/KeySource.h"
#include "services/Reply.h"
#include "services/Request.h"
#include "services/ServiceContext.h"

// One request on its way through a service: the parsed request, the reply
// being built, the lists the checks resolved names in and the key source
// the service opened, and the service's shared state (the context). Everything
// of its own is released when the request ends.
struct Call {
    Call(ServiceContext& shared, Poco::Logger& logger, Request parsed,
         const std::string& requester = std::string())
        : context(shared),
          log(logger),
          request(std::move(parsed)),
          origin(requester),
          keys(shared, requester) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ServiceContext& context;
    // The key store folder of the service.
    const KeyStoreFolder& keyStore() const { return context.keyStore; }
    Poco::Logger& log;  // the service traces
    Request request;
    // The page that sent the request (its Origin, lower case; empty for the
    // local programs): wrong passwords and PINs count against it.
    const std::string origin;
    Reply reply;
    // The variant the path asked for ("/ws/P7_Sign_Detach", "/ws/SMIME_Sign", ...).
    bool detached = false;
    bool smime = false;

    // The lists the checks resolved "slot" and "remoteDn" in; kept for the
    // request while other requests rescan.
    UserListPtr users;
    PartnerListPtr partners;
    ReaderList::ListPtr readers;

    KeySource keys;

    // The lines of failures the service got past (a check that refused its
    // field for the failure below it), oldest first: a later failure reports
    // them after its own text and before its own lines.
    std::vector<std::string> errors;
    // Keeps the lines of `failure`, which the service got past.
    void keep(const ServiceError& failure) {
        errors.insert(errors.end(), failure.messages().begin(), failure.messages().end());
    }
};
