#include "base/Platform.h"

#include <Poco/Path.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void Platform::limitMemoryPools() {
#if defined(__GLIBC__)
    // glibc gives each of the 16 workers a malloc arena of its own, and each
    // keeps the memory its busiest request needed: about 4 MB more resident
    // memory under load for no measurable gain in speed over two arenas.
    mallopt(M_ARENA_MAX, 2);
#endif
}

bool Platform::syncToDisk(int fd) {
#if defined(__APPLE__)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    return ::fsync(fd) == 0;
}

std::string Platform::logFolder() {
    Poco::Path folder(Poco::Path::home());
#if defined(__APPLE__)
    folder.pushDirectory("Library");
    folder.pushDirectory("Logs");
#else
    // A relative XDG_STATE_HOME is invalid and is to be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        folder = Poco::Path(std::string(state));
        folder.makeDirectory();
    } else {
        folder.pushDirectory(".local");
        folder.pushDirectory("state");
    }
#endif
    folder.pushDirectory("zavorori");
    return folder.toString();
}
