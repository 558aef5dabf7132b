// The status page for plain HTTPS requests, with and without a page file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <Poco/File.h>

#include "server/OriginPolicy.h"
#include "server/PageRequestHandler.h"
#include "base/fixtures/TestSupport.h"
#include "server/fixtures/TestServer.h"

using zavtest::TempDir;
using zavtest::ScopedEnv;

namespace {

// The page file of this machine's fixed folders would hide what is tested.
bool fixedFoldersHavePage() {
    for (const char* const* folder = FOLDERS; *folder; ++folder) {
        std::string path = std::string(*folder) + PageRequestHandler::PAGE_FILE;
        if (path.compare(0, 2, "~/") != 0 && Poco::File(path).exists()) return true;
    }
    return false;
}

struct Fetched {
    TestServer::Page page;
    std::string console;
};

Fetched fetch(const std::string& path) {
    testing::internal::CaptureStdout();
    Fetched fetched;
    fetched.page = TestServer::shared().get(path);
    fetched.console = testing::internal::GetCapturedStdout();
    return fetched;
}

std::string triedLine(const char* folder, int found) {
    return std::string("try :") + folder + PageRequestHandler::PAGE_FILE + ":" + std::to_string(found) + "\n";
}

}  // namespace

TEST(StatusPage, BuiltInTextWhenNoPageFileIsInstalled) {
    if (fixedFoldersHavePage()) GTEST_SKIP() << "this machine has an installed page file";
    TempDir home;
    ScopedEnv env("HOME", home.path());
    {
        // The search for the optional page file shows only at the debug level.
        Fetched fetched = fetch("/");
        EXPECT_EQ(fetched.page.status, 200);
        EXPECT_EQ(fetched.console.find("HTMLFile.html"), std::string::npos) << fetched.console;
    }
    zavtest::ScopedDebug debug(true);
    for (const char* path : {"/", "/anything?x=1"}) {
        Fetched fetched = fetch(path);
        EXPECT_EQ(fetched.page.status, 200);
        EXPECT_EQ(fetched.page.contentType, "text/html");
        EXPECT_TRUE(fetched.page.chunked);
        EXPECT_EQ(fetched.page.body, std::string("<cneter><H2>ZAVorori is ready</H2></center>") +
                                         "\n<p>Web pages allowed to use this service (WebSocketServer.allowedOrigins): " +
                                         OriginPolicy::DEFAULT_ORIGINS + "</p>");
        std::string expected;
        for (const char* const* folder = FOLDERS; *folder; ++folder) expected += triedLine(*folder, 0);
        expected += "HTMLFILE: notfound/var/morvessa/HTMLFile.html\n";
        EXPECT_NE(fetched.console.find(expected), std::string::npos) << fetched.console;
    }
}

TEST(StatusPage, PageFileInTheHomeFolderIsSentAsItIs) {
    if (fixedFoldersHavePage()) GTEST_SKIP() << "this machine has an installed page file";
    TempDir home;
    ScopedEnv env("HOME", home.path());
    Poco::File(home / ".morvessa").createDirectories();
    const std::string bytes = std::string("<html>\x00\xFF\r\n頁</html>", 20);
    TempDir::write(home / ".morvessa/HTMLFile.html", bytes);

    zavtest::ScopedDebug debug(true);
    Fetched fetched = fetch("/");
    EXPECT_EQ(fetched.page.status, 200);
    EXPECT_EQ(fetched.page.body, bytes);
    std::string expected;
    for (const char* const* folder = FOLDERS; std::string(*folder) != "~/.morvessa/"; ++folder)
        expected += triedLine(*folder, 0);
    expected += triedLine("~/.morvessa/", 1) + "Using HTMLFILE:" + home.path() + "/.morvessa/HTMLFile.html\n";
    EXPECT_NE(fetched.console.find(expected), std::string::npos) << fetched.console;
    EXPECT_EQ(fetched.console.find("try :/var/morvessa/"), std::string::npos);
}

TEST(StatusPage, UnreadablePageFileGivesAnEmptyPage) {
    if (fixedFoldersHavePage()) GTEST_SKIP() << "this machine has an installed page file";
    TempDir home;
    ScopedEnv env("HOME", home.path());
    Poco::File(home / ".morvessa/HTMLFile.html").createDirectories();  // exists, cannot be read as a file
    Fetched fetched = fetch("/");
    EXPECT_EQ(fetched.page.status, 200);
    EXPECT_EQ(fetched.page.body, "");
}
