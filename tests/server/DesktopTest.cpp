// The service as a desktop user meets it, the real executable in a
// throw-away home folder: its log, the settings files it names, the command
// line (--version, --allow and the rest, --doctor), the allowed pages changed
// while it runs, the renewal of its certificate and the autostart entry.

#include <Poco/File.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/fixtures/TestSupport.h"
#include "server/SSLInit.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"

using zavtest::TempDir;

namespace {

// A missing or unreadable file gives an empty string, not an error. Tests can therefore poll a log
// that the service has not created yet: a search in it finds nothing and is tried again.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask 07777 keeps the set-user, set-group and sticky bits beside the permissions, so a
// comparison with 0600 fails on those as well. A path that cannot be looked up gives 0, which
// equals neither mode the tests expect.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool exists(const std::string& path) { return Poco::File(path).exists(); }

// Asks `done` until it is true, for 60 s at the most: a state to reach, not a time to meet.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 60 s even if the machine's time of day is set meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last question after the limit, so that a state reached during the final 50 ms of sleep
    // still counts.
    return done();
}

// The HTTP status of a WebSocket handshake that a page of `origin` makes.
int handshake(unsigned short port, const std::string& origin) {
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port),
                                         TestServer::clientContext());
    // Without this limit a server that accepts the connection and says nothing would hang the
    // test. With it, a receive that waits longer than 20 s throws and the test fails.
    socket.setReceiveTimeout(Poco::Timespan(20, 0));
    TestServer::sendAll(socket, TestServer::upgradeRequest("/ws/echo", "13", "Origin: " + origin + "\r\n"));
    std::string head;
    char buffer[1024];
    // The head may arrive in several pieces, so bytes are gathered until the blank line that ends
    // it. A connection closed before that leaves the loop with whatever has come.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    // In "HTTP/1.1 101 Switching Protocols" the first nine characters are the version and a space,
    // so the three from index 9 are "101". A head too short to hold a status gives 0, which no
    // test expects, instead of an exception from substr or stoi.
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

// Returns the body whatever the HTTP status is. An error page therefore shows up in the caller as
// text that is not found, not as a failure here.
std::string statusPage(unsigned short port) {
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, TestServer::clientContext());
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    return text;
}

// The certificate the service presents, as PEM.
std::string presented(unsigned short port) {
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port),
                                         TestServer::clientContext());
    std::ostringstream pem;
    socket.peerCertificate().save(pem);
    return pem.str();
}

// With iso_8601 the day follows the nine characters of "notAfter=" as year-month-day. Callers take
// substr(9, 10) of this result: "notAfter=2029-03-22 02:51:11Z" gives "2029-03-22". The line break
// at the end is kept.
std::string enddate(const std::string& certFile) {
    // openssl, not the service, says when a certificate ends: "notAfter=Mar 22 02:51:11 2029 GMT".
    return zavtest::output("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                           zavtest::shellQuote(certFile));
}

// A self-signed localhost certificate that ends after `days`, with its key, in `folder` as the service keeps
// its own.
void ownCertificate(const std::string& folder, int days) {
    // Parent folders are made as needed and an existing folder is accepted. The mode is set in a
    // step of its own because creation is subject to the test's file mask.
    Poco::File(folder).createDirectories();
    ::chmod(folder.c_str(), 0700);
    const std::string made = zavtest::output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days " +
        std::to_string(days) +
        " -addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout " +
        zavtest::shellQuote(folder + "/localhost-key.pem") + " -out " +
        zavtest::shellQuote(folder + "/localhost-cert.pem") + " 2>&1");
    // A failed ASSERT returns from this helper only, and the calling test goes on. What openssl
    // printed, its errors included through 2>&1, is shown as the reason.
    ASSERT_TRUE(exists(folder + "/localhost-cert.pem")) << made;
}

std::string configFolder(const ServiceProcess& service) { return service.home() + "/.config/zavorori"; }
// Holds only while XDG_STATE_HOME is unset or relative. A test that sets it to an absolute path
// has to work out the log's place itself.
std::string logFile(const ServiceProcess& service) {
    return service.home() + "/.local/state/zavorori/zavorori.log";
}

// The service with no identity in its settings: it makes and keeps its own, as installed.
std::map<std::string, std::string> ownIdentity(std::map<std::string, std::string> settings = {}) {
    // Written into the caller's map last, so these two win over entries of the same name, while
    // the other settings pass through unchanged.
    settings["SSLInit.sslCert"] = "";
    settings["SSLInit.sslKey"] = "";
    return settings;
}

}  // namespace

// The command line, the /ws/version answer and the status page have to agree. The text printed by
// --version is the reference for the other two.
TEST(Desktop, VersionIsTheOneTheServiceAnswers) {
    ServiceProcess service;
    int status = 0;
    const std::string said = service.command({"--version"}, status);
    EXPECT_EQ(status, 0) << said;
    // rfind with position 0 tests the beginning only. It is an ASSERT because the substr(9) below
    // would throw on a text shorter than nine characters.
    ASSERT_EQ(said.rfind("zavorori ", 0), 0u) << said;
    // Takes what stands between "zavorori " and the first line break: in "zavorori 1.2\n" the
    // break is at index 12, so 12 - 9 = 3 characters give "1.2". Comparing the whole output next
    // rules out further lines.
    const std::string version = said.substr(9, said.find('\n') - 9);
    EXPECT_EQ(said, "zavorori " + version + "\n");
    EXPECT_FALSE(exists(logFile(service))) << "a command writes nothing into the service's log";

    ASSERT_TRUE(service.start()) << service.output();
    const std::string answer = TestServer::request(service.port(), "/ws/version", "{}");
    EXPECT_NE(answer.find("\"version\":\"" + version + "\""), std::string::npos) << answer;
    EXPECT_NE(statusPage(service.port()).find("<p>Version: " + version + "</p>"), std::string::npos);
}

TEST(Desktop, StatusPageShowsTheCertificatesExpiryAndTheCardModule) {
    // Declared outside the loop because the SoftHSM configuration and its token folder have to
    // outlive the service of each case. SoftHSM finds them through SOFTHSM2_CONF and so uses none
    // of the machine's own tokens.
    TempDir card;
    TempDir::write(card / "softhsm2.conf",
                   "directories.tokendir = " + card.mkdir("tokens") + "\nobjectstore.backend = file\n");
    struct Case {
        const char* what;
        std::string folder, name;
        std::string says;
    } cases[] = {
        {"a module that loads", "/usr/lib/softhsm/", "libsofthsm2.so",
         "<p>Card module: /usr/lib/softhsm/libsofthsm2.so loads ("},
        {"no such module", "/nonexistent/", "libzav-no-such-module.so",
         "<p>Card module: libzav-no-such-module.so cannot be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service has to make its own certificate here: the expiry check below reads the file
        // in its configuration folder and compares it with the page.
        ServiceProcess service(ownIdentity({{"Card.moduleFolder", c.folder}, {"Card.moduleName", c.name}}));
        service.setEnv("SOFTHSM2_CONF", card / "softhsm2.conf");
        ASSERT_TRUE(service.start()) << service.output();
        const std::string page = statusPage(service.port());
        EXPECT_NE(page.find(c.says), std::string::npos) << page;
        // openssl reads the date from the certificate the service made.
        const std::string ends = enddate(configFolder(service) + "/localhost-cert.pem");
        // The page shows the day without the time, so only the ten characters after "notAfter="
        // are compared.
        EXPECT_NE(page.find("<p>TLS certificate expires on: " + ends.substr(9, 10) + "</p>"),
                  std::string::npos)
            << ends << page;
    }
}

TEST(Desktop, ConsoleLinesAreKeptInAnOwnerOnlyLog) {
    TempDir state;
    struct Case {
        const char* what;
        std::string stateHome;  // XDG_STATE_HOME; empty: unset
        std::string folder;     // relative to the home folder when it starts without "/"
    } cases[] = {
        {"default", "", ".local/state/zavorori"},
        {"XDG_STATE_HOME", state.path(), state.path() + "/zavorori"},
        {"a relative XDG_STATE_HOME is ignored", "relative/state", ".local/state/zavorori"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceProcess service;
        // Left unset for the default case, since a variable that is set but empty would be a
        // different case from the one named in the table.
        if (!c.stateHome.empty()) service.setEnv("XDG_STATE_HOME", c.stateHome);
        const std::string folder = c.folder[0] == '/' ? c.folder : service.home() + "/" + c.folder;
        const std::string log = folder + "/zavorori.log";
        ASSERT_TRUE(service.start()) << service.output();
        // This refused handshake is made for its log line: it shows that events while the service
        // runs reach the file, not only the line written at start.
        EXPECT_EQ(handshake(service.port(), "https://refused.example"), 403);
        // The 403 may reach the client before the line is in the file, so the log is polled. Once
        // this line is there, the earlier start line can be looked for without waiting.
        ASSERT_TRUE(eventually([&] {
            return readFile(log).find("Refused a web page of") != std::string::npos;
        })) << readFile(log)
            << service.output();
        const std::string kept = readFile(log);
        EXPECT_NE(kept.find("ZAVorori listens on https://localhost:" + std::to_string(service.port())),
                  std::string::npos)
            << kept;
        EXPECT_NE(kept.find("Refused a web page of https://refused.example"), std::string::npos) << kept;
        EXPECT_EQ(modeOf(log), 0600u);
        // The folder's mode is checked as well as the file's: 0700 also keeps other accounts from
        // listing it.
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_NE(statusPage(service.port()).find("<p>Log: " + log + "</p>"), std::string::npos);
    }
}

TEST(Desktop, LoggingSettingsForTheConsoleLoggerTakeItsLinesElsewhere) {
    TempDir logs;
    const std::string elsewhere = logs / "console.log";
    ServiceProcess service({
        {"logging.loggers.console.name", "Console"},
        {"logging.loggers.console.channel.class", "FileChannel"},
        {"logging.loggers.console.channel.path", elsewhere},
    });
    ASSERT_TRUE(service.start()) << service.output();
    ASSERT_TRUE(eventually([&] {
        return readFile(elsewhere).find("ZAVorori listens on") != std::string::npos;
    })) << service.output();
    // Looked at only after the start line has arrived in the other file. Checked earlier, the
    // absence of the default log could simply mean that nothing had been logged yet.
    EXPECT_FALSE(exists(logFile(service)));
}

TEST(Desktop, StartLineNamesEverySettingsFileInTheOrderTheyCount) {
    TempDir machine;
    const std::string machineFile = machine / "zavorori.properties";
    TempDir::write(machineFile, "WebSocketServer.requestTimeout = 10\n");
    ServiceProcess service;
    const std::string beside = service.folder() + "/bin/zavorori.properties";
    const std::string user = configFolder(service) + "/zavorori.properties";
    Poco::File(configFolder(service)).createDirectories();
    TempDir::write(user, "Console.debug = false\n");
    // The rows run in order on one ServiceProcess, and a variable once set stays set. The row with
    // the machine's file therefore has to be last, and the linked-file check after the loop still
    // expects that file in the list.
    struct Case {
        const char* what;
        bool machine;
        std::string settings;
    } cases[] = {
        {"beside the executable and the user's", false, beside + ", " + user},
        {"and the machine's", true, beside + ", " + user + ", " + machineFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.machine) service.setEnv("ZAV_MACHINE_SETTINGS", machineFile);
        // The output of successive runs is gathered in one text. Searching from its present length
        // keeps the start line of an earlier run from being taken for this one's.
        const size_t from = service.output().size();
        ASSERT_TRUE(service.start()) << service.output();
        ASSERT_TRUE(
            eventually([&] { return service.output().find("ZAVorori listens", from) != std::string::npos; }));
        const std::string said = service.output().substr(from);
        // The list is matched together with the words before and after it, so an additional,
        // missing or reordered file fails the test.
        EXPECT_NE(said.find("; settings: " + c.settings + "; TLS identity: "), std::string::npos) << said;
        // The next run uses the same port, so this one has to be gone first. Exit status 0 also
        // shows that SIGTERM leads to an orderly end.
        service.kill(SIGTERM);
        EXPECT_EQ(service.wait(60), 0) << service.output();
    }
    // The user's file linked beside the executable (scripts/install.sh) is one file, named once.
    ASSERT_EQ(::unlink(beside.c_str()), 0);
    // The settings file beside the executable has just been removed and becomes a link to this
    // one, so the port has to be written here for the service to listen where the test connects.
    TempDir::write(user, "WebSocketServer.port = " + std::to_string(service.port()) + "\n");
    ASSERT_EQ(::symlink(user.c_str(), beside.c_str()), 0);
    const size_t from = service.output().size();
    ASSERT_TRUE(service.start()) << service.output();
    ASSERT_TRUE(
        eventually([&] { return service.output().find("ZAVorori listens", from) != std::string::npos; }));
    // Two paths lead to the same file, and the one expected is the link's, beside the executable.
    // The user's path must not follow it.
    EXPECT_NE(service.output().find("; settings: " + beside + ", " + machineFile + "; TLS identity: ", from),
              std::string::npos)
        << service.output().substr(from);
}

TEST(Desktop, AllowedPagesChangeWhileItRunsWithoutARestart) {
    ServiceProcess service;
    ASSERT_TRUE(service.start()) << service.output();
    const std::string site = "https://app.example.com";
    // Refused before the command runs, so the 101 further down can only come from the change.
    EXPECT_EQ(handshake(service.port(), site), 403);

    int status = 0;
    // The slash at the end is given on purpose: the command accepts it and answers with the bare
    // origin.
    std::string said = service.command({"--allow=" + site + "/"}, status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Allowed: " + site + " "), std::string::npos) << said;
    const std::string user = configFolder(service) + "/zavorori.properties";
    EXPECT_EQ(modeOf(user), 0600u);
    EXPECT_EQ(modeOf(configFolder(service)), 0700u);
    // The command only writes the settings file. The running service takes up the change in its
    // own time, hence the polling.
    EXPECT_TRUE(eventually([&] { return handshake(service.port(), site) == 101; })) << service.output();
    // The pages of this machine stay allowed beside it.
    EXPECT_EQ(handshake(service.port(), "http://localhost:8000"), 101);
    EXPECT_NE(statusPage(service.port()).find(site), std::string::npos);
    EXPECT_NE(
        readFile(logFile(service)).find("Web pages allowed to use this service (changed in " + user + ")"),
        std::string::npos)
        << readFile(logFile(service));

    said = service.command({"--allowed"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(said.find("from " + user), std::string::npos) << said;
    // The line breaks and the indent on both sides make this match a whole entry, not the
    // beginning of a longer origin.
    EXPECT_NE(said.find("\n  " + site + "\n"), std::string::npos) << said;

    // Once more: nothing to write, and the file stays as it was.
    const std::string before = readFile(user);
    // Scheme and host do not depend on case and 443 is the default port of https, so this is the
    // origin already listed. It is also given as a separate argument here, where the call above
    // used "=".
    said = service.command({"--allow", "HTTPS://App.Example.com:443"}, status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Already allowed"), std::string::npos) << said;
    EXPECT_EQ(readFile(user), before);

    said = service.command({"--disallow=" + site}, status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(eventually([&] { return handshake(service.port(), site) == 403; })) << service.output();

    // A list made invalid by hand is told and not applied: the one in force stays.
    TempDir::write(user, "WebSocketServer.allowedOrigins = https://ok.example, example.org\n");
    // Waiting for this line first matters: a refusal of ok.example seen before the service had
    // read the new file would prove nothing.
    EXPECT_TRUE(eventually([&] {
        return readFile(logFile(service)).find("is not applied") != std::string::npos;
    })) << readFile(logFile(service));
    EXPECT_EQ(handshake(service.port(), "https://ok.example"), 403);
    EXPECT_EQ(handshake(service.port(), "http://localhost:8000"), 101);
    EXPECT_TRUE(service.running());
}

TEST(Desktop, AnOriginThatMayNotBeAllowedIsRefusedWithWhy) {
    ServiceProcess service;
    const std::string user = configFolder(service) + "/zavorori.properties";
    struct Case {
        std::string origin;
        std::string why;
    } cases[] = {
        {"*", "every web site"},
        {"example.org", "not an origin"},
        {"https://app.example.com/path", "not an origin"},
        {"null", "not an origin"},
        {"http://app.example.com", "plain HTTP"},
        {"ftp://app.example.com", "only http and https"},
        {"https://a.example, https://b.example", "one origin"},
    };
    // The service is never started: the command alone judges the origin. All rows share one home
    // folder, so a row that wrote the settings file in spite of its refusal would be caught by the
    // exists check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        int status = 0;
        const std::string said = service.command({"--allow=" + c.origin}, status);
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_FALSE(exists(user)) << readFile(user);
    }
    // A page of this machine may be plain HTTP.
    int status = 0;
    // Kept after the loop because an accepted origin is saved, and the rows above require that
    // there is no settings file.
    const std::string said = service.command({"--allow=http://127.0.0.1:8800"}, status);
    EXPECT_EQ(status, 0) << said;
}

TEST(Desktop, TheMachinesLockMakesItsListTheOnlyOne) {
    TempDir machine;
    const std::string machineFile = machine / "zavorori.properties";
    TempDir::write(machineFile,
                   "WebSocketServer.allowedOriginsLocked = true\n"
                   "WebSocketServer.allowedOrigins = https://intranet.example\n");
    ServiceProcess service;
    service.setEnv("ZAV_MACHINE_SETTINGS", machineFile);
    const std::string user = configFolder(service) + "/zavorori.properties";
    Poco::File(configFolder(service)).createDirectories();
    // In place before the start, so that the service meets both lists at once and has to say which
    // one it does not use.
    TempDir::write(user, "WebSocketServer.allowedOrigins = https://mine.example\n");
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_EQ(handshake(service.port(), "https://intranet.example"), 101);
    EXPECT_EQ(handshake(service.port(), "https://mine.example"), 403);
    // Without the lock, pages of this machine stay allowed beside the configured ones. Under it
    // the administrator's list is complete, and localhost is refused unless it is listed.
    EXPECT_EQ(handshake(service.port(), "http://localhost:8000"), 403);
    EXPECT_NE(service.output().find("WebSocketServer.allowedOrigins in " + user + " is not used"),
              std::string::npos)
        << service.output();

    const std::string before = readFile(user);
    // Both directions are refused, even the removal of an origin that stands in the user's own
    // list, and the file has to stay the same to the byte.
    for (const char* option : {"--allow=https://other.example", "--disallow=https://mine.example"}) {
        SCOPED_TRACE(option);
        int status = 0;
        const std::string said = service.command({option}, status);
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find("set by its administrator"), std::string::npos) << said;
        EXPECT_EQ(readFile(user), before);
    }
    int status = 0;
    const std::string listed = service.command({"--allowed"}, status);
    // The command lists what is in force, not what is written: the user's entry is in the file but
    // must not appear.
    EXPECT_NE(listed.find("https://intranet.example"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("https://mine.example"), std::string::npos) << listed;
}

TEST(Desktop, ItsOwnCertificateIsRenewedBeforeItExpiresAndTrustedWhereTheOldOneWas) {
    if (zavtest::output("command -v certutil").empty()) GTEST_SKIP() << "certutil missing (libnss3-tools)";
    ServiceProcess service(ownIdentity());
    const std::string folder = configFolder(service);
    // Ten days are few enough to make the service renew the certificate when it starts.
    ownCertificate(folder, 10);
    const std::string cert = folder + "/localhost-cert.pem";
    // Text and end date are kept now because the renewal replaces the file under the same name.
    const std::string old = readFile(cert);
    const std::string oldEnd = enddate(cert);
    // Installed: the trust step beside the service.
    const std::string step = service.folder() + "/bin/zavorori-trust";
    ASSERT_EQ(
        ::symlink((std::string(std::getenv("ZAV_SOURCE_DIR")) + "/scripts/trust.sh").c_str(), step.c_str()),
        0);
    const std::string chromium = service.home() + "/.pki/nssdb";
    const std::string trusting = service.home() + "/.mozilla/firefox/trusting";
    const std::string other = service.home() + "/.mozilla/firefox/other";
    // Three databases for three outcomes: one trusts the old certificate as a peer (P), one as an
    // authority (C), and the last does not hold it at all. The empty password lets certutil work
    // without asking.
    for (const std::string& db : {chromium, trusting, other}) {
        Poco::File(db).createDirectories();
        zavtest::output("certutil -N -d sql:" + zavtest::shellQuote(db) + " --empty-password");
    }
    // The old certificate has to be entered before the start, since its presence decides which
    // databases receive the new one. The nickname is the one the helpers below search for.
    zavtest::output("certutil -A -d sql:" + zavtest::shellQuote(chromium) + " -n zavorori -t P,, -i " + cert);
    zavtest::output("certutil -A -d sql:" + zavtest::shellQuote(trusting) + " -n zavorori -t C,, -i " + cert);

    ASSERT_TRUE(service.start()) << service.output();
    const std::string renewed = readFile(cert);
    // An ASSERT, because the later comparisons use the new text. With an unchanged file they would
    // pass without any renewal.
    ASSERT_NE(renewed, old) << service.output();
    EXPECT_NE(enddate(cert), oldEnd);
    // openssl judges the new one: valid for well over the renewal margin.
    EXPECT_EQ(
        zavtest::output("openssl x509 -noout -checkend " + std::to_string(700 * 24 * 3600) + " -in " + cert),
        "Certificate will not expire\n");
    EXPECT_EQ(modeOf(folder + "/localhost-key.pem"), 0600u);
    // Gives the certificate stored under the nickname as PEM, or an empty string when the database
    // has none, because the error message is discarded.
    auto held = [](const std::string& db) {
        return zavtest::output("certutil -L -d sql:" + zavtest::shellQuote(db) +
                               " -n zavorori -a 2>/dev/null");
    };
    auto flags = [](const std::string& db) {
        return zavtest::output("certutil -L -d sql:" + zavtest::shellQuote(db) +
                               " | awk '$1 == \"zavorori\" { print $2 }'");
    };
    // Removes the line breaks before comparing: certutil and openssl may end or wrap the lines of
    // the same certificate differently.
    auto body = [](std::string pem) {
        std::string out;
        for (char c : pem)
            if (c != '\n' && c != '\r') out.push_back(c);
        return out;
    };
    EXPECT_EQ(body(held(chromium)), body(renewed)) << service.output();
    // The new certificate has to take over the kind of trust the old one had: P must not become C,
    // which would let it vouch for other certificates.
    EXPECT_EQ(flags(chromium), "P,,\n");
    EXPECT_EQ(body(held(trusting)), body(renewed)) << service.output();
    EXPECT_EQ(flags(trusting), "C,,\n");
    EXPECT_EQ(held(other), "") << "a database that did not trust the old one is left alone";
    // Asks the running service, since a renewed file on disk does not show that the new
    // certificate is also the one in use.
    EXPECT_EQ(body(presented(service.port())), body(renewed));
    const std::string log = readFile(logFile(service));
    EXPECT_NE(log.find("Renewed the TLS certificate " + cert), std::string::npos) << log;
    EXPECT_NE(log.find("trusted in " + chromium), std::string::npos) << log;
}

// One home folder is taken through the stages of an installation: nothing started, started but not
// trusted, all in order, and then single faults. Each stage builds on the one before, so their
// order cannot be changed.
TEST(Desktop, DoctorSaysWhatIsWrongAndWhatToDo) {
    TempDir card;
    // SoftHSM with a token folder of its own stands in for a card module that loads.
    TempDir::write(card / "softhsm2.conf",
                   "directories.tokendir = " + card.mkdir("tokens") + "\nobjectstore.backend = file\n");
    ServiceProcess service(
        ownIdentity({{"Card.moduleFolder", "/usr/lib/softhsm/"}, {"Card.moduleName", "libsofthsm2.so"}}));
    service.setEnv("SOFTHSM2_CONF", card / "softhsm2.conf");
    const std::string step = service.folder() + "/bin/zavorori-trust";
    ASSERT_EQ(
        ::symlink((std::string(std::getenv("ZAV_SOURCE_DIR")) + "/scripts/trust.sh").c_str(), step.c_str()),
        0);
    const std::string port = std::to_string(service.port());

    int status = 0;
    std::string said = service.command({"--doctor"}, status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("[FAIL] Nothing listens on port " + port + ": start it"), std::string::npos) << said;
    EXPECT_NE(said.find("[FAIL] There is no TLS certificate yet"), std::string::npos) << said;

    ASSERT_TRUE(service.start()) << service.output();
    said = service.command({"--doctor"}, status);
    EXPECT_EQ(status, 1) << said << "(the browsers do not trust it yet)";
    EXPECT_NE(said.find("[ OK ] The service answers on port " + port + " (version "), std::string::npos)
        << said;
    EXPECT_NE(said.find("[FAIL] no certificate database for Chromium"), std::string::npos) << said;
    // Placed here, not at the top, so that the checks above still run on a machine without
    // certutil. Only the trust step and what follows need it.
    if (zavtest::output("command -v certutil").empty()) GTEST_SKIP() << "certutil missing (libnss3-tools)";

    // HOME points the script at the fixture's home folder, which keeps it away from the browsers
    // of whoever runs the test. Its output is dropped because the doctor's next answer shows
    // whether it worked.
    zavtest::output("HOME=" + zavtest::shellQuote(service.home()) + " bash " + step + " >/dev/null 2>&1");
    // The fixture's folders are made under the test's file mask.
    const std::string keys = service.home() + "/morvessa";
    ASSERT_EQ(::chmod(keys.c_str(), 0700), 0);
    said = service.command({"--doctor"}, status);
    EXPECT_EQ(status, 0) << said;
    const std::string cert = configFolder(service) + "/localhost-cert.pem";
    // Each entry is searched for as part of the output. Several stop before the variable remainder
    // of their line, such as the allowed pages.
    const std::vector<std::string> lines = {
        "[ OK ] Settings read: " + service.folder() + "/bin/zavorori.properties; web pages allowed: ",
        "[ OK ] The TLS certificate the service presents is valid until " + enddate(cert).substr(9, 10) +
            " (",
        "[ OK ] trusted in " + service.home() + "/.pki/nssdb (chromium, P,,)",
        std::string("[ OK ] no Firefox profile found"),
        "[ OK ] The card module /usr/lib/softhsm/libsofthsm2.so loads",
        "[ OK ] XML signatures are available",
        "[ OK ] The key store folder " + service.home() + "/morvessa",
        "[ OK ] The log of the service: " + logFile(service),
        "All checks passed.",
    };
    for (const std::string& line : lines)
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;

    // What can go wrong, one at a time: each is named with what to do.
    Poco::File(keys + "/alice").createDirectories();
    // The folder itself is made private, so the key file's 0644 is the only thing left to complain
    // about.
    ASSERT_EQ(::chmod((keys + "/alice").c_str(), 0700), 0);
    TempDir::write(keys + "/alice/alice.pfx", "not a key file, but shown to others");
    ASSERT_EQ(::chmod((keys + "/alice/alice.pfx").c_str(), 0644), 0);
    said = service.command({"--doctor"}, status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("[FAIL] The key store folder " + keys + " is not private (" + keys +
                        "/alice/alice.pfx): chmod -R go= " + keys),
              std::string::npos)
        << said;
    // Put right before the next fault is made, so that each complaint has a single cause.
    ASSERT_EQ(::chmod((keys + "/alice/alice.pfx").c_str(), 0600), 0);

    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(60), 0);
    // The whole file is replaced, so the port and the key store folder have to be given again
    // beside the broken module. Otherwise their defaults would come into play.
    TempDir::write(service.folder() + "/bin/zavorori.properties",
                   "WebSocketServer.port = " + port +
                       "\nCard.moduleFolder = /nonexistent/\nCard.moduleName = "
                       "libzav-no-such-module.so\nKeyStore.folder = " +
                       keys + "\n");
    said = service.command({"--doctor"}, status);
    // The service is stopped, which alone makes the doctor return 1. The proof lies in the text
    // about the card module.
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("[FAIL] The card module libzav-no-such-module.so cannot be loaded: "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Card.moduleName"), std::string::npos) << said;
}

TEST(Desktop, AServiceWithoutItsXmlModuleStartsAndTheDoctorSaysSo) {
    ServiceProcess service(ownIdentity());
    // The copy runs from a place where the XML module is not found. The executable as the other
    // tests run it does find it, as the doctor's "XML signatures are available" shows.
    service.copyExecutable();
    int status = 0;
    const std::string said = service.command({"--doctor"}, status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("the XML signature module cannot be loaded"), std::string::npos) << said;
    EXPECT_NE(said.find("[FAIL] XML signatures are not available"), std::string::npos) << said;
    // Everything else works: the module is wanted only by XML requests.
    ASSERT_TRUE(service.start()) << service.output();
    // Searches all that was said since the launch: the start neither fails for want of the module
    // nor mentions it.
    EXPECT_EQ(service.output().find("XML signature module"), std::string::npos) << service.output();
}

TEST(Desktop, AutostartEntryStandsAsideOnlyWhereSystemdStartsTheService) {
    struct Case {
        const char* what;
        bool systemdRuns, unitEnabled;
        bool standsAside;
    } cases[] = {
        {"no systemd, no unit", false, false, false},
        {"systemd runs, unit not enabled", true, false, false},
        {"unit linked where no systemd runs", false, true, false},
        {"systemd runs the enabled unit", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceProcess service;
        TempDir runtime;
        // A file named systemd/private in the runtime folder is what the service takes as the sign
        // of a running user instance. An empty ordinary file is enough, so the test needs no
        // systemd.
        if (c.systemdRuns) TempDir::write(runtime.mkdir("systemd") + "/private", "");
        // Set in every case, also without systemd. Otherwise the real runtime folder of the
        // account running the test could decide the result.
        service.setEnv("XDG_RUNTIME_DIR", runtime.path());
        if (c.unitEnabled) {
            const std::string wants = service.home() + "/.config/systemd/user/default.target.wants";
            Poco::File(wants).createDirectories();
            // Enabling a unit for the user amounts to this link. symlink does not look at its
            // target, so the unit need not be installed on the machine.
            ASSERT_EQ(
                ::symlink("/usr/lib/systemd/user/zavorori.service", (wants + "/zavorori.service").c_str()),
                0);
        }
        // Launched without waiting for it to listen, because in the last case it is meant to end
        // instead.
        service.launch({"--autostart"});
        if (c.standsAside) {
            // Standing aside is a success, so the exit status has to be 0 and the desktop session
            // sees no failed program.
            EXPECT_EQ(service.wait(60), 0) << service.output();
            EXPECT_NE(
                service.output().find("Not started by the autostart entry: a systemd user instance runs"),
                std::string::npos)
                << service.output();
        } else {
            // The wait also ends when the process does, so a service that wrongly stands aside is
            // found at once and not after 60 s. Which of the two happened is decided by the check
            // that follows.
            EXPECT_TRUE(eventually([&] {
                return service.output().find("ZAVorori listens on") != std::string::npos ||
                       !service.running();
            }));
            EXPECT_TRUE(service.running()) << service.output();
        }
    }
}
