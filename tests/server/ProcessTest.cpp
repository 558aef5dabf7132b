// The process frame: command line and fallback-identity settings.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "server/WebSocketServer.h"
#include "base/fixtures/TestSupport.h"

using zavtest::TempDir;

TEST(Process, HelpPrintsTheOptionsAndEnds) {
    for (const char* option : {"--help", "-h"}) {
        WebSocketServer app;
        char name[] = "zavorori";
        std::string flag = option;
        char* argv[] = {name, &flag[0], nullptr};
        testing::internal::CaptureStdout();
        int rc = app.run(2, argv);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << option;
        for (const char* text : {"usage: zavorori OPTIONS\n", "A sample HTTP server supporting the WebSocket protocol.\n",
                                 "--daemon", "--pidfile=path",
                                 "-h, --help      display help information on command line arguments\n"})
            EXPECT_NE(out.find(text), std::string::npos) << option << " lacks " << text << "\n" << out;
    }
}

TEST(Process, IdentitySettingIsATextOrAFile) {
    TempDir dir;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    TempDir::write(dir / "cert.pem", pem);
    struct Case {
        std::string value, result;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {pem, pem},
        {dir / "cert.pem", pem},
        {"  " + dir / "cert.pem" + " ", pem},
    };
    for (const Case& c : cases) EXPECT_EQ(WebSocketServer::identitySetting(c.value), c.result) << c.value;
    EXPECT_THROW(WebSocketServer::identitySetting(dir / "missing.pem"), Poco::Exception);
}
