// Which web pages may open a session: the allowed-origins setting, applied to
// real handshakes over TLS before any service runs.

#include <Poco/Net/SecureStreamSocket.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/fixtures/TestSupport.h"
#include "server/OriginPolicy.h"
#include "server/PageRequestHandler.h"
#include "server/fixtures/TestServer.h"

namespace {

// Applies a setting to every session while alive, then the default again.
class ScopedOrigins {
public:
    // The setting is parsed before it is put in force, so a text that is no list throws here and
    // leaves the current policy as it was. The policy is global to the process, and the shared
    // test server runs in this process, which is how it gets there.
    explicit ScopedOrigins(const std::string& setting) {
        OriginPolicy::setCurrent(std::make_shared<const OriginPolicy>(setting));
    }
    // Returns to the default and not to the setting before, so two of these must not be nested:
    // the end of the inner one would also end the outer one. The tests below use separate blocks
    // or one per loop pass.
    ~ScopedOrigins() { OriginPolicy::setCurrent(nullptr); }
};

// An echo request from a page of `origin` (no Origin header when empty, as
// a program sends it): the HTTP status and the answer frames.
TestServer::Reply echoFrom(const std::string& originHeaders) {
    // The argument is raw header text, so it may hold no Origin line, one, or two in a row; each
    // must end in CRLF, as origin() makes it. The message frame is handed over along with the
    // upgrade request, so a refused handshake has a message behind it that must go unanswered.
    return TestServer::shared().exchange({TestServer::upgradeRequest("/ws/echo", "13", originHeaders),
                                          TestServer::clientFrame(R"({"from":"page"})")});
}

// An empty value still gives a header line, "Origin: ", which is not the same as no header: the
// handshake test expects 403 for the first and 101 for the second.
std::string origin(const std::string& value) { return "Origin: " + value + "\r\n"; }

}  // namespace

TEST(Origins, SettingMatchesSchemeHostAndPort) {
    // Many of the refused rows contain an allowed origin as a piece of the text: as the start of a
    // longer host name, in the path, or before an @, where it is a user name and evil.example is
    // the host. Comparing prefixes or searching the text would let them through; scheme, host and
    // port have to be taken apart first.
    struct Case {
        const char* setting;
        const char* origin;
        bool allowed;
    } cases[] = {
        // the default: this machine's pages, any port, http or https
        {OriginPolicy::DEFAULT_ORIGINS, "http://localhost:8000", true},
        {OriginPolicy::DEFAULT_ORIGINS, "https://localhost", true},
        {OriginPolicy::DEFAULT_ORIGINS, "http://127.0.0.1:5173", true},
        {OriginPolicy::DEFAULT_ORIGINS, "HTTPS://LOCALHOST:8443", true},
        {OriginPolicy::DEFAULT_ORIGINS, "https://evil.example", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://localhost.evil.example", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://127.0.0.1.nip.io:8000", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://evil.example/http://localhost", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://localhost@evil.example", false},
        {OriginPolicy::DEFAULT_ORIGINS, "ftp://localhost:21", false},
        {OriginPolicy::DEFAULT_ORIGINS, "null", false},
        {OriginPolicy::DEFAULT_ORIGINS, "", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://localhost:*", false},  // a browser never sends a wildcard
        {OriginPolicy::DEFAULT_ORIGINS, "http://localhost:99999", false},
        {OriginPolicy::DEFAULT_ORIGINS, "http://[::1]:8000", false},
        // a site: without a port, the scheme's own
        {"https://app.example.com", "https://app.example.com", true},
        {"https://app.example.com", "https://app.example.com:443", true},
        {"https://app.example.com", "https://app.example.com:8443", false},
        {"https://app.example.com", "http://app.example.com", false},
        {"https://app.example.com", "https://example.com", false},
        {"https://app.example.com/", "https://app.example.com", true},
        {"http://a.test:8080,https://b.test", "http://a.test:8080", true},
        {"http://a.test:8080 , https://b.test", "https://b.test", true},
        {"http://a.test:8080", "http://a.test:8081", false},
        {"http://[::1]:*", "http://[::1]:3000", true},
        // everything, or nothing
        {"*", "https://evil.example", true},
        {"*", "null", true},
        {"", "http://localhost:8000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.origin);
        // A policy of its own for each row, asked directly: the current policy of the process is
        // not touched, and no connection is made.
        EXPECT_EQ(OriginPolicy(c.setting).allows(c.origin), c.allowed);
    }
}

TEST(Origins, SettingThatIsNoListOfOriginsIsRefused) {
    for (const char* setting : {"localhost", "https://", "https://*.example.com", "https://a.test:0",
                                "https://a.test:65536", "https://a.test/app", "http://a.test:80x", "null"}) {
        SCOPED_TRACE(setting);
        // The object needs a name here: OriginPolicy(setting) as a statement of its own would
        // declare a new variable called setting instead of parsing the text.
        EXPECT_THROW(OriginPolicy policy(setting), std::invalid_argument);
    }
    // text() gives the list in a tidy form: spaces round the entries go, the comma at the end adds
    // no entry, and the rest is joined with a comma and a space.
    EXPECT_EQ(OriginPolicy(" https://a.test ,http://b.test:*,").text(), "https://a.test, http://b.test:*");
}

TEST(Origins, HandshakeFromAPageThatIsNotAllowedIsRefusedBeforeAnyService) {
    struct Case {
        const char* label;
        std::string headers;
        int status;
    } cases[] = {
        {"no Origin: a local program", "", 101},
        {"a page of this machine", origin("http://localhost:8000"), 101},
        {"a page of this machine by address", origin("https://127.0.0.1"), 101},
        {"a site", origin("https://evil.example"), 403},
        {"a sandboxed frame or a file", origin("null"), 403},
        {"an empty Origin", origin(""), 403},
        {"a second Origin that is not allowed",
         origin("http://localhost:8000") + origin("https://evil.example"), 403},
    };
    // 101 means that the upgrade took place and 403 that it was refused. In the row with two
    // Origin headers the first one is allowed, so looking at the first alone would answer 101.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer::Reply reply = echoFrom(c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        if (c.status == 101) {
            // ASSERT, because the next line takes element 0 of the list. A failure here ends the
            // test without the remaining rows.
            ASSERT_EQ(reply.texts().size(), 1u) << reply.head;
            EXPECT_NE(reply.texts()[0].find(R"("func":"echo")"), std::string::npos) << reply.texts()[0];
        } else {
            // Refused: no session, so the message sent after the head is never read.
            EXPECT_TRUE(reply.frames.empty());
            EXPECT_EQ(reply.head.find("Upgrade:"), std::string::npos) << reply.head;
        }
    }
}

TEST(Origins, AnAllowedSiteAndTheWildcard) {
    {
        ScopedOrigins site("https://app.example.com");
        EXPECT_EQ(echoFrom(origin("https://app.example.com")).status, 101);
        EXPECT_EQ(echoFrom(origin("http://localhost:8000")).status, 403);  // the default no longer holds
        // The list judges only requests that name an origin, so a program that sends no Origin
        // header gets in whatever the setting is.
        EXPECT_EQ(echoFrom("").status, 101);
    }
    {
        // The wildcard also admits "null", which the default list turns away.
        ScopedOrigins any("*");
        EXPECT_EQ(echoFrom(origin("https://evil.example")).status, 101);
        EXPECT_EQ(echoFrom(origin("null")).status, 101);
    }
    // Both scopes have ended, so this shows that the default list is back in force.
    EXPECT_EQ(echoFrom(origin("https://evil.example")).status, 403);
}

TEST(Origins, StatusPageIsServedWhateverTheOriginAndNamesTheList) {
    // The shared server runs in this process, so the HOME set here for the length of the test is
    // the one it sees as well.
    zavtest::TempDir home;
    zavtest::ScopedEnv env("HOME", home.path());
    struct Case {
        const char* setting;
        const char* shown;
    } cases[] = {
        {OriginPolicy::DEFAULT_ORIGINS, OriginPolicy::DEFAULT_ORIGINS},
        {"https://app.example.com", "https://app.example.com"},
        {"*", "any web page (*)"},
        {"", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ScopedOrigins origins(c.setting);
        // The output of the service during the request is captured and thrown away, to keep it out
        // of the test's own. The capture has to be ended by reading it, even though the text is
        // not used.
        testing::internal::CaptureStdout();
        const TestServer::Page page = TestServer::shared().get("/", {{"Origin", "https://evil.example"}});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(page.status, 200);
        const std::string& body = page.body;
        // When the page does not begin with the built-in text, the row has checked only the
        // status, 200 despite an Origin that the list may not allow.
        if (body.compare(0, std::string(PageRequestHandler::BUILTIN_PAGE).size(),
                         PageRequestHandler::BUILTIN_PAGE) != 0)
            continue;  // this machine has a page file installed
        // The list comes right after the built-in text, before what the service uses.
        const std::string listed =
            std::string(PageRequestHandler::BUILTIN_PAGE) +
            "\n<p>Web pages allowed to use this service (WebSocketServer.allowedOrigins): " + c.shown +
            "</p>\n<p>Version: ";
        // Compares the start of the page up to "Version: " and leaves out the version itself, so a
        // new release does not break the test. A shorter body just compares unequal, since substr
        // stops at its end.
        EXPECT_EQ(body.substr(0, listed.size()), listed);
    }
}
