#include <Poco/Exception.h>
#include <sys/stat.h>

#include <iostream>

#include "base/Platform.h"
#include "server/WebSocketServer.h"

int main(int argc, char** argv) {
    // Files and folders the service makes are its user's alone.
    ::umask(S_IRWXG | S_IRWXO);
    Platform::limitMemoryPools();
    try {
        WebSocketServer app;
        return app.run(argc, argv);
    } catch (const Poco::Exception& e) {
        std::cerr << e.displayText() << std::endl;
        return 70;
    }
}
