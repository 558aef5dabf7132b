#include <sys/stat.h>

#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <Poco/Exception.h>

#include "server/WebSocketServer.h"

int main(int argc, char** argv) {
    // Files and folders the service makes are its user's alone.
    ::umask(S_IRWXG | S_IRWXO);
#if defined(__GLIBC__)
    // glibc gives each of the 16 workers a malloc arena of its own, and each
    // keeps the memory its busiest request needed: about 4 MB more resident
    // memory under load for no measurable gain in speed over two arenas.
    mallopt(M_ARENA_MAX, 2);
#endif
    try {
        WebSocketServer app;
        return app.run(argc, argv);
    } catch (const Poco::Exception& e) {
        std::cerr << e.displayText() << std::endl;
        return 70;
    }
}
