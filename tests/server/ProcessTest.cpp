// The process frame: command line and fallback-identity settings.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <signal.h>

#include "base/fixtures/TestSupport.h"
#include "server/WebSocketServer.h"
#include "server/fixtures/ServiceProcess.h"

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

TEST(Process, ASecondCopyOnTheSamePortStopsAtStart) {
    ServiceProcess first;
    ASSERT_TRUE(first.start()) << first.output();
    ServiceProcess second({{"WebSocketServer.port", std::to_string(first.port())}});
    second.launch();
    const int status = second.wait(60);
    EXPECT_NE(status, 0) << second.output();
    EXPECT_NE(status, -1) << "the second copy still runs:\n" << second.output();
    EXPECT_NE(second.output().find("cannot listen on port " + std::to_string(first.port())), std::string::npos)
        << second.output();
    // The first copy is the only listener and still serves.
    EXPECT_EQ(zavtest::output("ss -Hltn 'sport = :" + std::to_string(first.port()) + "' | wc -l"), "1\n");
    EXPECT_TRUE(first.running());
    first.kill(SIGTERM);
    EXPECT_EQ(first.wait(60), 0) << first.output();
}
