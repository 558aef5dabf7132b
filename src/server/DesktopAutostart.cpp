/*
 * Tells whether systemd will start the service, by looking for a running user instance first and
 * then for an enabled unit in the user's and the machine's folders.
 */
#include "server/DesktopAutostart.h"

#include <Poco/Path.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string firstMatch(const std::string& pattern) {
    glob_t found{};
    std::string match;
    // glob sorts its matches, so the first is the same on each call.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0) match = found.gl_pathv[0];
    ::globfree(&found);
    return match;
}

}  // namespace

std::string DesktopAutostart::standAside() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtimeDir =
        runtime && *runtime ? std::string(runtime) : "/run/user/" + std::to_string(::getuid());
    struct stat info;
    if (::stat((runtimeDir + "/systemd/private").c_str(), &info) != 0) return std::string();
    Poco::Path config(Poco::Path::configHome());
    config.makeDirectory();
    for (const std::string& units :
         {config.toString() + "systemd/user/", std::string("/etc/systemd/user/")}) {
        // Enabling links the unit into a folder named after its target, such as
        // default.target.wants, hence the wildcard.
        const std::string enabled = firstMatch(units + "*.wants/zavorori.service");
        if (!enabled.empty())
            return "a systemd user instance runs and starts zavorori.service (enabled: " + enabled + ")";
    }
    return std::string();
}
