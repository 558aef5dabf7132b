// The status page for plain HTTPS requests, with and without a page file.

#include <Poco/File.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fixtures/TestSupport.h"
#include "server/OriginPolicy.h"
#include "server/PageRequestHandler.h"
#include "server/fixtures/NoCardModule.h"
#include "server/fixtures/TestServer.h"

using zavtest::ScopedEnv;
using zavtest::TempDir;

// Every status page this test program serves in its own process (here, and
// to the other suites' plain requests) names a card module that does not exist.
const testing::Environment* const noCardModule = testing::AddGlobalTestEnvironment(new NoCardModule);

namespace {

// The page file of this machine's fixed folders would hide what is tested.
bool fixedFoldersHavePage() {
    // FOLDERS ends with a null pointer. Folders under ~/ are passed over because the tests point
    // HOME at a temporary folder of their own.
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

// Capturing standard output works because the server runs inside this test program. Captures
// cannot be nested, so callers must not have one open.
Fetched fetch(const std::string& path) {
    testing::internal::CaptureStdout();
    Fetched fetched;
    fetched.page = TestServer::shared().get(path);
    fetched.console = testing::internal::GetCapturedStdout();
    return fetched;
}

// Builds one line of the search log, such as "try :/var/morvessa/HTMLFile.html:0". The folder is
// shown as listed, with ~ not expanded; the number is 1 when the page file exists there.
std::string triedLine(const char* folder, int found) {
    return std::string("try :") + folder + PageRequestHandler::PAGE_FILE + ":" + std::to_string(found) + "\n";
}

}  // namespace

TEST(StatusPage, BuiltInTextWhenNoPageFileIsInstalled) {
    if (fixedFoldersHavePage()) GTEST_SKIP() << "this machine has an installed page file";
    TempDir home;
    // The new HOME is an empty folder, so the search finds nothing under ~/ either.
    ScopedEnv env("HOME", home.path());
    {
        // The search for the optional page file shows only at the debug level.
        Fetched fetched = fetch("/");
        EXPECT_EQ(fetched.page.status, 200);
        EXPECT_EQ(fetched.console.find("HTMLFile.html"), std::string::npos) << fetched.console;
    }
    // Switched on only after the first fetch, which has to run without debug output.
    zavtest::ScopedDebug debug(true);
    // The path plays no part: a different one with a query gets the same page.
    for (const char* path : {"/", "/anything?x=1"}) {
        Fetched fetched = fetch(path);
        EXPECT_EQ(fetched.page.status, 200);
        EXPECT_EQ(fetched.page.contentType, "text/html");
        EXPECT_TRUE(fetched.page.chunked);
        // The built-in text, the allowed pages, then what the service uses.
        const std::string head =
            std::string("<cneter><H2>ZAVorori is ready</H2></center>") +
            "\n<p>Web pages allowed to use this service (WebSocketServer.allowedOrigins): " +
            OriginPolicy::DEFAULT_ORIGINS + "</p>\n<p>Version: ";
        // Only the beginning is compared exactly. From the version on, the values depend on the
        // build and the machine, so just their labels are looked for.
        EXPECT_EQ(fetched.page.body.substr(0, head.size()), head);
        for (const char* line : {"\n<p>TLS certificate expires on: ", "\n<p>Log: ", "\n<p>Card module: "})
            EXPECT_NE(fetched.page.body.find(line), std::string::npos) << line << "\n" << fetched.page.body;
        std::string expected;
        // One joined string is searched for, so the folders must have been tried in the order of
        // the list with nothing printed in between.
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
    // A zero byte, a byte that is not valid UTF-8 and a CRLF would reveal any handling of the file
    // as text. The size is given because of the zero byte: 6 + 1 + 1 + 2 + 3 + 7 = 20, with 3
    // bytes for the Chinese character.
    const std::string bytes = std::string("<html>\x00\xFF\r\n頁</html>", 20);
    TempDir::write(home / ".morvessa/HTMLFile.html", bytes);

    zavtest::ScopedDebug debug(true);
    Fetched fetched = fetch("/");
    EXPECT_EQ(fetched.page.status, 200);
    EXPECT_EQ(fetched.page.body, bytes);
    std::string expected;
    // Compared as strings, since comparing the pointers would compare addresses. The loop has no
    // check for the closing null, so ~/.morvessa/ must stay in FOLDERS.
    for (const char* const* folder = FOLDERS; std::string(*folder) != "~/.morvessa/"; ++folder)
        expected += triedLine(*folder, 0);
    expected += triedLine("~/.morvessa/", 1) + "Using HTMLFILE:" + home.path() + "/.morvessa/HTMLFile.html\n";
    EXPECT_NE(fetched.console.find(expected), std::string::npos) << fetched.console;
    // The search stops at the first hit, so this folder is no longer tried.
    EXPECT_EQ(fetched.console.find("try :/var/morvessa/"), std::string::npos);
}

TEST(StatusPage, UnreadablePageFileGivesAnEmptyPage) {
    if (fixedFoldersHavePage()) GTEST_SKIP() << "this machine has an installed page file";
    TempDir home;
    ScopedEnv env("HOME", home.path());
    Poco::File(home / ".morvessa/HTMLFile.html").createDirectories();  // exists, cannot be read as a file
    Fetched fetched = fetch("/");
    EXPECT_EQ(fetched.page.status, 200);
    // Existence alone decides which page is sent: a page file that cannot be read does not bring
    // back the built-in text.
    EXPECT_EQ(fetched.page.body, "");
}

namespace {

// What the server sends back for `requests` sent at once on one connection,
// read until it closes the connection.
std::string rawPages(const std::string& requests) {
    // A bare TLS socket instead of an HTTP client, so that the tests see every byte, including a
    // second answer or none at all.
    Poco::Net::SecureStreamSocket socket = TestServer::shared().openTls();
    TestServer::sendAll(socket, requests);
    return TestServer::readAll(socket, 30);
}

// Counts the status lines, and with them the responses. Each search starts one past the last match
// so as not to find it again.
size_t answers(const std::string& bytes) {
    size_t n = 0;
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(StatusPage, OnePagePerConnection) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    // Both requests are sent together and ask for keep-alive, so the second is there to be
    // answered if the server kept the connection.
    const std::string bytes = rawPages(request + request);
    EXPECT_EQ(answers(bytes), 1u) << bytes;
    EXPECT_EQ(bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << bytes;
    // Header names may be written in any case, so the text is lowered before the search.
    EXPECT_NE(Poco::toLower(bytes).find("\r\nconnection: close\r\n"), std::string::npos) << bytes;
}

TEST(StatusPage, OtherSitesCannotLoadItIntoTheirPages) {
    // From another site only a followed link is served, which needs both navigate and document: an
    // iframe navigates too, but its dest gives it away. Missing mode and dest count against a
    // cross-site request, while a request without any of the three headers is served. The values
    // match in any letter case.
    struct Case {
        const char* site;  // Sec-Fetch-Site; nullptr: no Fetch Metadata (curl, a program)
        const char* mode;
        const char* dest;
        bool served;
    } cases[] = {
        {nullptr, nullptr, nullptr, true},
        {"none", "navigate", "document", true},        // typed into the address bar
        {"same-origin", "cors", "empty", true},        // the page's own script
        {"cross-site", "navigate", "document", true},  // a link followed
        {"Cross-Site", "Navigate", "Document", true},
        {"cross-site", "no-cors", "image", false},    // <img src=...> probing for the service
        {"cross-site", "cors", "empty", false},       // fetch()
        {"cross-site", "navigate", "iframe", false},  // framed into another site's page
        {"same-site", "no-cors", "script", false},    // another port of localhost
        {"cross-site", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.site ? c.site : "-") + " " + (c.mode ? c.mode : "-") + " " +
                     (c.dest ? c.dest : "-"));
        std::string request = "GET / HTTP/1.1\r\nHost: localhost:9991\r\n";
        // A null pointer leaves the header out altogether, which is not the same as sending it
        // empty.
        if (c.site) request += std::string("Sec-Fetch-Site: ") + c.site + "\r\n";
        if (c.mode) request += std::string("Sec-Fetch-Mode: ") + c.mode + "\r\n";
        if (c.dest) request += std::string("Sec-Fetch-Dest: ") + c.dest + "\r\n";
        // Only keeps the server's output off the test's console; the captured text is dropped.
        testing::internal::CaptureStdout();
        const std::string bytes = rawPages(request + "\r\n");
        testing::internal::GetCapturedStdout();
        if (c.served)
            EXPECT_EQ(bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << bytes;
        else
            EXPECT_EQ(bytes, "");  // no answer: as if no service were there
    }
}

TEST(StatusPage, WhatItShowsIsEscaped) {
    // Filled by hand and passed straight to statusPage, so no server or card module is involved.
    PageRequestHandler::Status status;
    status.version = "1.2.0";
    status.certificateExpiry = "2030-01-31";
    status.logFile = "/home/a<b>/.local/state/zavorori/zavorori.log";
    status.cardModule = "/opt/\"card\"&co/lib.so";
    status.cardModuleLoads = true;
    status.cardDescription = "<script>alert(1)</script>";
    const std::string page = PageRequestHandler::statusPage(status);
    // In the card module path, "card"&co has to become &quot;card&quot;&amp;co. Escaping the
    // ampersand after the quotes would give &amp;quot; instead.
    for (const char* shown : {"<p>Version: 1.2.0</p>", "<p>TLS certificate expires on: 2030-01-31</p>",
                              "<p>Log: /home/a&lt;b&gt;/.local/state/zavorori/zavorori.log</p>",
                              "<p>Card module: /opt/&quot;card&quot;&amp;co/lib.so loads "
                              "(&lt;script&gt;alert(1)&lt;/script&gt;)</p>"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // With only this flag changed, the page must report the module as not loadable, even though a
    // description is still set.
    status.cardModuleLoads = false;
    EXPECT_NE(PageRequestHandler::statusPage(status).find("cannot be loaded"), std::string::npos);
}
