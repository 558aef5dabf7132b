// The process frame: command line and fallback-identity settings.

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Util/MapConfiguration.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fixtures/TestSupport.h"
#include "card/CardAccess.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "server/WebSocketServer.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"

using zavtest::TempDir;

TEST(Process, HelpPrintsTheOptionsAndEnds) {
    // Both spellings must give the same result, each with an application object of its own, since
    // run() takes an object through its whole life.
    for (const char* option : {"--help", "-h"}) {
        WebSocketServer app;
        char name[] = "zavorori";
        std::string flag = option;
        // run() takes char pointers that are not const, so the name and the option sit in writable
        // storage of this pass. The list ends in a null pointer, as the argv of a real process
        // does, which the count of 2 leaves out.
        char* argv[] = {name, &flag[0], nullptr};
        testing::internal::CaptureStdout();
        // The service sets its own file mask; the tests after this one keep theirs.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The mask can be read only by setting it, hence the two calls above: one sets 0 to learn
        // the old value, the next puts it back. The call after run() undoes whatever run() has
        // set.
        int rc = app.run(2, argv);
        ::umask(mask);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << option;
        for (const char* text :
             {"usage: zavorori OPTIONS\n", "A sample HTTP server supporting the WebSocket protocol.\n",
              "--daemon", "--pidfile=path", "\n-h, --help ", "--version", "--doctor", "--allow=ORIGIN",
              "--disallow=ORIGIN", "--allowed", "--autostart"})
            EXPECT_NE(out.find(text), std::string::npos) << option << " lacks " << text << "\n" << out;
        // The help option's own line: its names, then its description.
        const size_t line = out.find("\n-h, --help ");
        // ASSERT, because the cut below would go wrong without a match: npos + 1 is 0, and the
        // first line of the help would be taken for the option's line.
        ASSERT_NE(line, std::string::npos) << out;
        const std::string text = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
        // "-h, --help" is ten characters long, so the search from index 10 skips the padding,
        // however wide the column is. The description has to follow on the same line, not wrapped.
        EXPECT_EQ(text.substr(text.find_first_not_of(' ', 10)),
                  "display help information on command line arguments")
            << text;
    }
}

TEST(Process, IdentitySettingIsATextOrAFile) {
    TempDir dir;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    TempDir::write(dir / "cert.pem", pem);
    // Blank text gives an empty identity, certificate text comes back as it is, and anything else
    // is taken as a path whose file content is returned, with spaces round the path ignored. In
    // the last row the / binds tighter than the +, so the path is joined first and the spaces go
    // round the result.
    struct Case {
        std::string value, result;
    } cases[] = {
        {"", ""}, {"   ", ""}, {pem, pem}, {dir / "cert.pem", pem}, {"  " + dir / "cert.pem" + " ", pem},
    };
    for (const Case& c : cases) EXPECT_EQ(WebSocketServer::identitySetting(c.value), c.result) << c.value;
    // A path that leads nowhere is an error and does not count as an empty identity, which would
    // look like a setting left blank.
    EXPECT_THROW(WebSocketServer::identitySetting(dir / "missing.pem"), Poco::Exception);
}

TEST(Process, ASecondCopyOnTheSamePortStopsAtStart) {
    ServiceProcess first;
    ASSERT_TRUE(first.start()) << first.output();
    ServiceProcess second({{"WebSocketServer.port", std::to_string(first.port())}});
    // launch() and not start(), because this copy is expected to end by itself instead of coming
    // up.
    second.launch();
    const int status = second.wait(60);
    // Two checks, since -1 stands for a process that is still running after the 60 seconds: a copy
    // that hangs would satisfy the first one alone.
    EXPECT_NE(status, 0) << second.output();
    EXPECT_NE(status, -1) << "the second copy still runs:\n" << second.output();
    EXPECT_NE(second.output().find("cannot listen on port " + std::to_string(first.port())),
              std::string::npos)
        << second.output();
    // The first copy is the only listener and still serves.
    EXPECT_EQ(zavtest::output("ss -Hltn 'sport = :" + std::to_string(first.port()) + "' | wc -l"), "1\n");
    EXPECT_TRUE(first.running());
    // SIGTERM has to lead to an orderly stop with status 0, here and in the other tests that end a
    // running service this way.
    first.kill(SIGTERM);
    EXPECT_EQ(first.wait(60), 0) << first.output();
}

namespace {

// Returns the permission bits without the file type, so a regular file with st_mode 0100600 gives
// 0600. A file that is missing or cannot be looked at gives 0, which differs from every mode the
// tests expect and makes the check fail.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The process's file mask for a while; a started service inherits it.
class ScopedUmask {
public:
    // The mask belongs to the whole process, not to a thread, so it should be held only as long as
    // needed; the old one is kept for the destructor.
    explicit ScopedUmask(mode_t mask) : _previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(_previous); }

private:
    mode_t _previous;
};

}  // namespace

TEST(Process, FilesAndFoldersItMakesAreTheUsersAloneWhateverTheMask) {
    TempDir logs;
    const std::string trace = logs / "trace.log";
    // A log that is already there and readable by others. Creating new files with a tight mode is
    // not enough for it: the service has to change the mode of the existing file and say so.
    const std::string earlier = logs / "earlier.log";
    TempDir::write(earlier, "a trace of an earlier run\n");
    ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
    // The two logs are set up in two ways: the trace channel is declared by itself and named by
    // the root logger, while the channel of the other logger is written inside the logger's own
    // keys. Both kinds of path must be found and protected.
    ServiceProcess service({
        {"SSLInit.sslCert", ""},  // the service makes its own identity under ~/.config
        {"logging.loggers.root.channel", "trace"},
        {"logging.loggers.root.level", "information"},
        {"logging.channels.trace.class", "FileChannel"},
        {"logging.channels.trace.path", trace},
        {"logging.loggers.other.name", "Other"},
        {"logging.loggers.other.channel.class", "FileChannel"},
        {"logging.loggers.other.channel.path", earlier},
    });
    {
        // With mask 0 nothing is taken away from the mode that a file is created with, so files
        // for the user alone can come only from what the service does itself. The child keeps the
        // mask it was started with, so the block may end as soon as it is up.
        ScopedUmask open(0);
        ASSERT_TRUE(service.start()) << service.output();
    }
    // A request, so that the trace is written.
    zavtest::output(
        "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
        std::to_string(service.port()) + " >/dev/null 2>&1");
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();

    // The files are looked at after the service has ended, when nothing can create or change them
    // any more.
    EXPECT_EQ(modeOf(trace), 0600u) << service.output();
    EXPECT_NE(zavtest::output("cat " + zavtest::shellQuote(trace)).find("Request from 127.0.0.1"),
              std::string::npos);
    EXPECT_EQ(modeOf(earlier), 0600u);
    EXPECT_NE(service.output().find("Log file made readable by you only: " + earlier), std::string::npos)
        << service.output();
    // Both levels are checked, since the home of this test has no .config folder beforehand and
    // the service makes that one too.
    for (const std::string folder : {"/.config", "/.config/zavorori"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(modeOf(service.home() + folder), 0700u);
    }
    EXPECT_EQ(modeOf(service.home() + "/.config/zavorori/localhost-key.pem"), 0600u);
}

TEST(Process, AllowedOriginsThatAreNoOriginsStopItAtStart) {
    // The first entry is fine and the second lacks a scheme: one bad entry stops the start,
    // instead of being skipped while the rest applies.
    ServiceProcess service(
        {{"WebSocketServer.allowedOrigins", std::string("https://app.example.com, example.org")}});
    service.launch();
    const int status = service.wait(60);
    EXPECT_NE(status, 0) << service.output();
    EXPECT_NE(status, -1) << "still runs:\n" << service.output();
    // The output must name both the setting and the entry at fault, so that the user can find the
    // place in a long list.
    EXPECT_NE(service.output().find("WebSocketServer.allowedOrigins"), std::string::npos) << service.output();
    EXPECT_NE(service.output().find("example.org"), std::string::npos) << service.output();
}

TEST(Process, AllowedOriginsAreNamedAtStart) {
    // The entries are parted by a space alone here, while the start line shows them with a comma:
    // it prints the list as it was understood, not the text of the setting.
    ServiceProcess service(
        {{"WebSocketServer.allowedOrigins", std::string("https://app.example.com http://localhost:*")}});
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_NE(service.output().find(
                  "Web pages allowed to use this service: https://app.example.com, http://localhost:*"),
              std::string::npos)
        << service.output();
}

TEST(Process, ListensOnThisMachinesLoopbackAddressUnlessToldOtherwise) {
    // 127.0.0.2 is this machine too, but not the address the service binds
    // by default: it stands in for every other address of the machine.
    struct Case {
        // A null pointer leaves the key out of the settings altogether, so that the built-in
        // default is tested and not an empty value.
        const char* setting;  // nullptr: not set
        bool reachableElsewhere;
        bool warned;
    } cases[] = {
        {nullptr, false, false}, {"127.0.0.1", false, false}, {"0.0.0.0", true, true}, {"*", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(not set)");
        std::map<std::string, std::string> settings;
        if (c.setting) settings["WebSocketServer.bindAddress"] = c.setting;
        ServiceProcess service(settings);
        ASSERT_TRUE(service.start()) << service.output();
        // The connection counts as made unless it is refused. Other network errors are not caught
        // and fail the test, so they cannot pass for an address that is closed as intended.
        bool reached = true;
        try {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.2", service.port()));
        } catch (const Poco::Net::ConnectionRefusedException&) {
            reached = false;
        }
        EXPECT_EQ(reached, c.reachableElsewhere);
        // The warning is compared in both directions: it must appear when the service listens on
        // all addresses and must be absent when it keeps to 127.0.0.1.
        EXPECT_EQ(service.output().find("other machines can reach this service's port") != std::string::npos,
                  c.warned)
            << service.output();
    }

    // A host name is not accepted as the bind address, not even this one: the service has to end
    // with an error that names the setting.
    ServiceProcess named({{"WebSocketServer.bindAddress", std::string("localhost")}});
    named.launch();
    const int status = named.wait(60);
    EXPECT_NE(status, 0) << named.output();
    EXPECT_NE(status, -1) << "still runs:\n" << named.output();
    EXPECT_NE(named.output().find("WebSocketServer.bindAddress"), std::string::npos) << named.output();
}

namespace {

// What the service said after `from`, once it has said `text` (or ended, or
// 60 s passed: the caller's check then fails with the output shown).
std::string outputOnceSaid(ServiceProcess& service, size_t from, const std::string& text) {
    // 3000 rounds of 20 ms make the 60 seconds. The output is read again in each round, as it
    // grows while the service runs; a service that has ended cannot say more, so the loop stops
    // then too.
    for (int i = 0; i < 3000 && service.running(); ++i) {
        if (service.output().find(text, from) != std::string::npos) break;
        ::usleep(20000);
    }
    // `from` has to be a length the output had earlier; one beyond its end would make substr
    // throw.
    return service.output().substr(from);
}

}  // namespace

TEST(Process, StartLineSaysWhereItListensWhatItUsesAndHowToTrustANewCertificate) {
    // No identity in the settings: the service makes its own certificate.
    ServiceProcess service({{"SSLInit.sslCert", ""}, {"SSLInit.sslKey", ""}});
    // The port is known before the service is started, so the expected lines can be put together
    // up front.
    const std::string port = std::to_string(service.port());
    const std::string cert = service.home() + "/.config/zavorori/localhost-cert.pem";
    const std::string line = "ZAVorori listens on https://localhost:" + port + "/ (port " + port +
                             " of 127.0.0.1); settings: " + service.folder() +
                             "/bin/zavorori.properties; TLS identity: " + cert;
    const std::string installedTrust = service.folder() + "/bin/zavorori-trust";
    // The rows build on each other, because all three starts use one home folder: the first makes
    // the certificate, the second makes it anew after it was removed, and the third finds the one
    // of the second. In another order the expected texts would not fit.
    struct Start {
        const char* what;
        bool newCertificate, trustBeside;
        std::string says;
    } starts[] = {
        {"first start, not installed", true, false,
         line +
             "; new certificate, let your browsers trust it: "
             "scripts/trust.sh " +
             cert},
        {"certificate renewed, installed", true, true,
         line + "; new certificate, let your browsers trust it: " + installedTrust + " " + cert},
        {"certificate kept", false, true, line},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.what);
        // Nothing is there to remove before the first start, hence the check for existence.
        if (s.newCertificate && Poco::File(cert).exists()) Poco::File(cert).remove();
        // The trust script lies beside the executable only where the program is installed. Its
        // presence decides which command the start line recommends, so a stub that does nothing is
        // enough here.
        if (s.trustBeside) {
            TempDir::write(installedTrust, "#!/bin/sh\n");
            ::chmod(installedTrust.c_str(), 0755);
        }
        // The output of all starts piles up in one text. Remembering its length lets the checks
        // below see this start alone and not match a line of an earlier one.
        const size_t from = service.output().size();
        ASSERT_TRUE(service.start()) << service.output();
        const std::string said = outputOnceSaid(service, from, "ZAVorori listens on");
        // The line feed belongs to the check: for a certificate that was kept it shows that the
        // line ends after the path, with no advice about trust behind it.
        EXPECT_NE(said.find(s.says + "\n"), std::string::npos) << said;
        // The search for optional files stays out of sight unless asked for.
        EXPECT_EQ(said.find("try :"), std::string::npos) << said;
        EXPECT_EQ(said.find("file open error"), std::string::npos) << said;
        // The service has to be gone before the next pass, which starts it again on the same port.
        service.kill(SIGTERM);
        EXPECT_EQ(service.wait(60), 0) << service.output();
    }
}

TEST(Process, UserSettingsFillInWhatTheFileBesideTheExecutableLeavesOut) {
    // The file beside the executable sets the port; the user's file sets the
    // port too (it must lose) and the allowed origins (which it gives).
    ServiceProcess service;
    // The home folder is the test's own, so the user's settings file can be laid down before the
    // start without touching a real one.
    Poco::File(service.home() + "/.config/zavorori").createDirectories();
    TempDir::write(service.home() + "/.config/zavorori/zavorori.properties",
                   "WebSocketServer.port = 1\nWebSocketServer.allowedOrigins = https://app.example.com\n");
    // That the service comes up on its port shows that the file beside the executable has won:
    // port 1 from the user's file would have led it elsewhere.
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_NE(service.output().find("Web pages allowed to use this service: https://app.example.com\n"),
              std::string::npos)
        << service.output();
}

TEST(Process, ATraceLogThatCannotBeWrittenFailsNoRequest) {
    // Every write to /dev/full fails as on a full disk.
    ServiceProcess service({
        {"logging.loggers.root.channel", "trace"},
        {"logging.loggers.root.level", "debug"},
        {"logging.channels.trace.class", "FileChannel"},
        {"logging.channels.trace.path", "/dev/full"},
    });
    ASSERT_TRUE(service.start()) << service.output();
    // The rows mix answers that succeed, a signature that fails and a path that has no service,
    // since each takes its own way through the code that logs. The echo comes again at the end to
    // show that the earlier write errors have left nothing broken.
    const struct {
        const char* path;
        const char* message;
        const char* answer;
    } cases[] = {
        {"/ws/echo", R"({"data":"a"})", R"("func":"echo")"},
        {"/ws/time", "{}", R"("success":true)"},
        {"/ws/version", "{}", R"("success":true)"},
        {"/ws/sign", R"({"type":"0","slot":"nobody","pin":"x","data":"a"})", R"("success":false)"},
        {"/ws/nothing", "{}", "Service not implemented:/ws/nothing"},
        {"/ws/echo", R"({"data":"b"})", R"("func":"echo")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string answer = TestServer::request(service.port(), c.path, c.message);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    // Taken once after all requests, so that the message is counted over the whole run.
    const std::string output = service.output();
    const std::string told = "The trace log cannot be written";
    const size_t first = output.find(told);
    ASSERT_NE(first, std::string::npos) << output;
    // Searching on from one character after the first match finds any second one. Six requests
    // with a log that fails must lead to a single message, not one per request or per line.
    EXPECT_EQ(output.find(told, first + 1), std::string::npos) << output;
}

// The settings the service's objects are built from come from their keys,
// with the documented defaults where a key is absent.
TEST(Process, SettingsAreReadFromTheirKeys) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> keys;
        Settings expected;
    };
    // The first row is the contract for a file without these keys: no key store folder of its own,
    // partner edits allowed, and the card module's default folder and name. The second gives every
    // field a value other than its default, so a key that is not read, or is read into the wrong
    // field, shows up.
    const Case cases[] = {
        {"nothing set", {}, {"", true, CardAccess::DEFAULT_MODULE_FOLDER, CardAccess::DEFAULT_MODULE_NAME}},
        {"everything set",
         {{"KeyStore.folder", "/srv/keys"},
          {"KeyStore.partnerEdits", "off"},
          {"Card.moduleFolder", "/opt/card/"},
          {"Card.moduleName", "libcard.so"}},
         {"/srv/keys", false, "/opt/card/", "libcard.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer takes over the reference that new creates, so the configuration is freed at
        // the end of each pass.
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        for (const auto& [key, value] : c.keys) config->setString(key, value);
        // readSettings works on any configuration handed to it, so the keys are tested without
        // starting a process.
        const Settings read = WebSocketServer::readSettings(*config);
        EXPECT_EQ(read.keyStoreFolder, c.expected.keyStoreFolder);
        EXPECT_EQ(read.partnerEditsByPages, c.expected.partnerEditsByPages);
        EXPECT_EQ(read.cardModuleFolder, c.expected.cardModuleFolder);
        EXPECT_EQ(read.cardModuleName, c.expected.cardModuleName);
    }
    // A value that is neither of the two allowed words throws, where falling back to the default
    // would leave partner edits open for someone who meant to turn them off.
    Poco::AutoPtr<Poco::Util::MapConfiguration> wrong(new Poco::Util::MapConfiguration);
    wrong->setString("KeyStore.partnerEdits", "no");
    EXPECT_THROW(WebSocketServer::readSettings(*wrong), Poco::InvalidArgumentException);
}

TEST(Process, PartnerEditsSettingIsPagesOrOff) {
    EXPECT_TRUE(WebSocketServer::partnerEditsByPages("pages"));
    // Spaces round the word are dropped, but its case counts: "Off" is among the refused values
    // below. Empty text is refused as well, so only a missing key leads to the default.
    EXPECT_FALSE(WebSocketServer::partnerEditsByPages(" off "));
    for (const char* wrong : {"", "Off", "no", "administrator"})
        EXPECT_THROW(WebSocketServer::partnerEditsByPages(wrong), Poco::InvalidArgumentException) << wrong;

    // The same mistake seen from outside: the exception has to reach the user as a failed start
    // with the key's name in the output.
    ServiceProcess wrong({{"KeyStore.partnerEdits", std::string("no")}});
    wrong.launch();
    const int status = wrong.wait(60);
    EXPECT_NE(status, 0) << wrong.output();
    EXPECT_NE(status, -1) << "still runs:\n" << wrong.output();
    EXPECT_NE(wrong.output().find("KeyStore.partnerEdits"), std::string::npos) << wrong.output();
}

namespace {

std::string requestText(const std::map<std::string, std::string>& members) {
    // Built with the JSON library and not by joining strings, because a certificate in PEM form
    // holds line feeds, which have to be escaped inside a JSON string.
    Poco::JSON::Object object;
    for (const auto& member : members) object.set(member.first, member.second);
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

}  // namespace

// A managed desktop: pages neither import nor delete partners; and a key
// store that others may change is named, with its fix, on the console and
// in the log.
TEST(Process, ManagedPartnerFileAndUnsafeKeyStoreAsTheUserSeesThem) {
    testpki::KeyStoreFixture store;
    store.addUser("alice", "alice-pass");
    TempDir logs;
    const std::string trace = logs / "trace.log";
    ServiceProcess service({{"KeyStore.folder", store.folder()},
                            {"KeyStore.partnerEdits", "off"},
                            {"logging.loggers.root.channel", "trace"},
                            {"logging.loggers.root.level", "information"},
                            {"logging.channels.trace.class", "FileChannel"},
                            {"logging.channels.trace.path", trace}});
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_NE(service.output().find("The partner file is managed by the administrator"), std::string::npos)
        << service.output();
    // The partner file as it was before the two requests, to show at the end that neither has
    // changed a byte.
    const std::string partners = testpki::readFile(store.tpPath());
    // Signed by the store's own root, so that the import has no other reason to fail than the
    // setting under test.
    const testpki::TestCert newcomer = testpki::makeLeaf("Newcomer", store.root);
    const std::string imported = TestServer::request(
        service.port(), "/ws/importCert",
        requestText({{"type", "0"}, {"slot", "alice"}, {"authCert", newcomer.certPem()}}));
    EXPECT_NE(imported.find("\"error\":\"EM0093\""), std::string::npos) << imported;
    EXPECT_NE(imported.find("the partner file is managed by the administrator"), std::string::npos)
        << imported;
    // Names a partner that is in the store, so the refusal cannot come from a serial number that
    // was not found.
    const std::string deleted = TestServer::request(
        service.port(), "/ws/delTpCert",
        requestText({{"type", "0"}, {"remoteDn", X509Parser(store.partnerConf.x509()).serialHex()}}));
    EXPECT_NE(deleted.find("\"error\":\"EM0094\""), std::string::npos) << deleted;
    // EXPECT_TRUE on the comparison instead of EXPECT_EQ, so that a failure prints the short
    // message and not the content of both files.
    EXPECT_TRUE(testpki::readFile(store.tpPath()) == partners) << "the partner file was rewritten";

    // The mode is changed while the service runs: the folder was in order at the start, so the
    // refusal below shows that it is looked at again when a request comes. The mode is put back
    // right after the request, before any check can fail.
    ASSERT_EQ(::chmod(store.folder().c_str(), 0777), 0);
    const std::string listed = TestServer::request(service.port(), "/ws/list", requestText({{"type", "0"}}));
    ::chmod(store.folder().c_str(), 0700);
    EXPECT_NE(listed.find("\"error\":\"EM0068\""), std::string::npos) << listed;
    // One and the same line is expected on the console and in the log, with the folder, the reason
    // and the command that mends it.
    const std::string line = "Key store folder " + store.folder() +
                             " is not used: writable by everyone; fix: chmod 700 " + store.folder();
    // Stopped before the outputs are read, so that the lines of the request are in both places.
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
    EXPECT_NE(service.output().find(line), std::string::npos) << service.output();
    EXPECT_NE(testpki::readFile(trace).find(line), std::string::npos) << testpki::readFile(trace);
}

#ifdef __linux__
namespace {

// The threads of this process, by id.
std::set<std::string> threads() {
    // The kernel keeps one folder for each thread under /proc/self/task, named by the thread's id.
    // The list is a snapshot, as threads may start or end while it is read.
    std::set<std::string> ids;
    for (Poco::DirectoryIterator it(std::string("/proc/self/task")), end; it != end; ++it)
        ids.insert(it.name());
    return ids;
}

// The name of thread `id`.
std::string threadName(const std::string& id) {
    // The name is one line of text, and getline drops the line feed. For a thread that has ended
    // meanwhile the file cannot be opened and the name stays empty, so it matches no prefix.
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The signals thread `id` blocks, as the kernel lists them.
unsigned long long blockedSignals(const std::string& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    // "SigBlk:" is seven characters long, and what follows is a mask in hexadecimal; stoull skips
    // the white space before it. When the thread is gone or the line is missing the result is 0,
    // meaning no signal blocked, so the check of the caller fails instead of passing unseen.
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

}  // namespace

TEST(Process, TheServersThreadsLeaveTheTerminationSignalsToTheMainThread) {
    // The main thread waits for these to stop the service in order; a
    // thread of the server that took one would end the process on the spot
    // (exit status 143 for SIGTERM) instead.
    const std::set<std::string> before = threads();
    // The server runs inside this test process, which is why its threads appear in the list above
    // once it is up.
    TestServer server;
    // Workers start with the first request.
    ASSERT_NE(server.request("/ws/echo", "{}").find("\"success\":true"), std::string::npos);
    std::vector<std::string> started;
    // Keeps the threads that were not there before and whose name begins with "zav-". Threads left
    // from a server of an earlier test are in the first snapshot and drop out, as do new ones that
    // go by another name.
    for (const std::string& id : threads())
        if (!before.count(id) && threadName(id).compare(0, 4, "zav-") == 0) started.push_back(id);
    // Guards the loop below: with an empty list it would check nothing and the test would pass.
    EXPECT_GE(started.size(), 2u) << "the holding thread and the workers";
    for (const std::string& id : started) {
        SCOPED_TRACE("thread " + id);
        // Signal n is bit n - 1 of the mask: SIGINT, 2, is 0x2, SIGQUIT, 3, is 0x4 and SIGTERM,
        // 15, is 0x4000. A thread that leaves all three to the main thread has at least 0x4006
        // set; further blocked signals do not matter.
        const unsigned long long blocked = blockedSignals(id);
        for (int signal : {SIGINT, SIGQUIT, SIGTERM}) EXPECT_TRUE(blocked & (1ULL << (signal - 1))) << signal;
    }
}
#endif
