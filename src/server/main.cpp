#include <iostream>

#include <Poco/Exception.h>

#include "server/WebSocketServer.h"

int main(int argc, char** argv) {
    try {
        WebSocketServer app;
        return app.run(argc, argv);
    } catch (const Poco::Exception& e) {
        std::cerr << e.displayText() << std::endl;
        return 70;
    }
}
