#pragma once

#include <Poco/Util/AbstractConfiguration.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

// `zavorori --doctor`: what is wrong, one line per check with what to do.
class Doctor {
public:
    enum class Outcome { OK, WARN, FAIL };
    struct Check {
        Outcome outcome;
        std::string text;  // what was found, and for WARN and FAIL what to do
    };

    // Days before its expiry from which a certificate is warned about.
    static constexpr int WARN_DAYS = 30;

    // Every check, with the settings `config` read from `settingsFiles` (in
    // order) and the trust step `trustStep` (empty when there is none).
    // Prints one line per check and returns 0 when every check passed, 1
    // otherwise (a warning included).
    static int run(const Poco::Util::AbstractConfiguration& config,
                   const std::vector<std::string>& settingsFiles,
                   const std::vector<std::string>& besideExecutable, const std::string& trustStep,
                   std::ostream& out);

    // The line of a check: "[ OK ] ...", "[WARN] ...", "[FAIL] ...".
    static std::string line(const Check& check);

    // The certificate `certPem` (from `where`) as of `now`: valid, and how
    // many days are left (a warning from WARN_DAYS on).
    static Check certificate(const std::string& certPem, const std::string& where, std::time_t now);
    // The key store folder: missing, or the user's alone with everything in it.
    static Check keyStore(const std::string& folder);
    // What the trust step's --check printed: a check per line ("ok: ",
    // "fail: ", "note: "), or one failure when it could not be run.
    static std::vector<Check> trust(const std::string& trustStep, const std::string& certFile);
};
