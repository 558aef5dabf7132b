#pragma once

#include <Poco/Logger.h>

#include <functional>

#include "base/AtomicFile.h"
#include "base/Settings.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"

// What every request shares and what outlives one: the settings read at
// start, the back-off on wrong passwords and PINs, and the key store folder
// with its lists and locks. The server builds one for the whole service
// and hands it to every request on its Call; a test builds its own (a
// folder, a clock and faults of its own), so nothing of it hides in a
// process-wide static.
struct ServiceContext {
    // Refusals of what others may change also go to `warningLog` (the
    // service's; none when null). `faults` are what the key store's writes
    // meet and `clock` what the back-off reads: both for tests, empty in the
    // service.
    explicit ServiceContext(const Settings& given, Poco::Logger* warningLog = nullptr,
                            AtomicFile::Faults faults = AtomicFile::Faults(),
                            std::function<PasswordGuard::Clock::time_point()> clock = nullptr)
        : settings(given),
          guard(std::move(clock)),
          keyStore(settings, guard, warningLog, std::move(faults)) {}
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    const Settings settings;
    PasswordGuard guard;
    const KeyStoreFolder keyStore;
};
