#pragma once

#include <string>
#include <vector>

// The step that lets the user's browsers trust the service's certificate
// (zavorori-trust, scripts/trust.sh): the service runs it when it renews its
// certificate, and --doctor asks it which browsers trust the certificate.
class TrustStep {
public:
    // The step for the executable in `executableFolder`: zavorori-trust beside
    // it (an installed service), else scripts/trust.sh in that folder or one
    // above it (a build in the source tree); empty when there is none.
    static std::string find(const std::string& executableFolder);

    // Runs `step` with `arguments` and no input, and returns its exit status
    // (-1 when it could not be started, or was stopped after `seconds`); each
    // line it printed (either stream) is added to `lines`.
    static int run(const std::string& step, const std::vector<std::string>& arguments,
                   std::vector<std::string>& lines, int seconds = 120);
};
