// What the service keeps of its requests: every service of the real
// executable is asked with the logging settings on, by a page whose browser
// sends cookies, and neither the trace file, the console nor the log that
// keeps the console lines holds any password, PIN, document, decrypted text
// or cookie that was sent.

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pki/fixtures/TestPki.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"
#include "services/ServiceList.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::Fields;

namespace {

// Each a text that appears nowhere unless a request's value leaks.
const std::string PASSWORD = "Pw-Lena-3f9c2e71";
// Goes out once, as the newPin of the closing password change, and has its own entry in the list
// of secrets so that a hit tells the new password from the old.
const std::string NEW_PASSWORD = "Pw-New-6b0d8a14";
// Searched for without the zavsid= that askAsAPage puts in front, so a trace that shows the
// cookie's name still passes.
const std::string COOKIE = "Cookie-Value-91d2e7";
const std::string TOKEN = "Bearer-Token-4e8a55";
// The test encrypts this itself with hostEncrypt, so the service receives it as ciphertext. A hit
// in a log therefore means the deciphered result was written.
const std::string PLAIN = "Plain-Letter-7a3b19";  // only the card ever deciphers it

// Gives the requests texts that can be told apart: marker("sign") is "Data-sign-c0ffee42". The
// fixed "Data-" in front keeps that from matching inside "Data-card-sign-c0ffee42". A new name
// used in a request must also go into the list near the end of the test, or nothing searches for
// it.
std::string marker(const std::string& what) { return "Data-" + what + "-c0ffee42"; }

// Expands the service list with two local macros that keep the path and drop the rest. Both leave
// a comma after the path, which a braced list accepts at its end. The test compares its requests
// with this list, so a service added without a request fails it.
std::vector<std::string> servicePaths() {
#define ZAV_PATH(path, member) path,
#define ZAV_ALSO_PATH(path, member, flag) path,
    return {ZAV_SERVICES(ZAV_PATH, ZAV_ALSO_PATH)};
#undef ZAV_PATH
#undef ZAV_ALSO_PATH
}

// Raises a to f and leaves the digits alone, so a byte 0xc0 reads "C0". It writes the ciph member
// of the decrypt request and one of the three forms the logs are searched for.
std::string upperHex(const std::string& bytes) {
    std::string hex = svctest::toHex(bytes);
    for (char& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

// A file that can't be opened gives an empty string and no error. Searches for absent values would
// pass on that, so the test also looks for lines that must be there.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A key store of its own, so that the password change touches no other test.
struct Store {
    // The root is made in the initializer list because both leaves are issued under it. Lena gets
    // a signing and an encipherment certificate, each in a file under PASSWORD. TP.pfx, under the
    // empty password, lists them with the root, so requests can name them as partners by serial
    // number.
    Store() : root(testpki::makeCa("Logs Root")) {
        auth = testpki::makeLeaf("Lena Auth", root, {"digitalSignature", "nonRepudiation"});
        conf = testpki::makeLeaf("Lena Conf", root, {"keyEncipherment", "dataEncipherment"});
        dir.mkdir("morvessa");
        dir.mkdir("morvessa/lena");
        testpki::writePkcs12(dir / "morvessa/lena/Auth_lena.pfx", auth, {&root}, PASSWORD);
        testpki::writePkcs12(dir / "morvessa/lena/Conf_lena.pfx", conf, {&root}, PASSWORD);
        testpki::writeCertsPkcs12(dir / "morvessa/TP.pfx", {&root, &auth, &conf}, "");
    }
    // The service under test reads and writes its key store in here, so a Store has to outlive the
    // process.
    zavtest::TempDir dir;
    testpki::TestCert root, auth, conf;
};

// One request as a browser page sends it: an allowed Origin, and the
// cookies and credentials a browser adds for the site.
Answer askAsAPage(unsigned short port, const std::string& path, const Fields& fields) {
    // Makes a new TLS session, sends one text frame and reads one answer, so requests share no
    // connection.
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, TestServer::clientContext());
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Origin", "http://localhost:8000");
    request.set("Cookie", "zavsid=" + COOKIE);
    request.set("Authorization", TOKEN);
    Poco::Net::HTTPResponse response;
    // The constructor performs the upgrade handshake, so the headers have to be set before it. A
    // refused upgrade throws instead of giving an Answer.
    Poco::Net::WebSocket ws(session, request, response);
    ws.setReceiveTimeout(Poco::Timespan(60, 0));
    // 64 << 20 is 67,108,864 bytes. Poco refuses a received frame whose payload is larger than
    // this limit.
    ws.setMaxPayloadSize(64 << 20);
    const std::string message = svctest::requestText(fields);
    ws.sendFrame(message.data(), static_cast<int>(message.size()), Poco::Net::WebSocket::FRAME_TEXT);
    // receiveFrame appends to the buffer and grows it, so it starts at size 0. Any initial size
    // would put stray bytes in front of the answer.
    Poco::Buffer<char> answer(0);
    int flags = 0;
    const int n = ws.receiveFrame(answer, flags);
    // A closed connection or an empty frame gives n of 0 or less, and parseAnswer then gets an
    // empty string.
    return svctest::parseAnswer(n > 0 ? std::string(answer.begin(), answer.size()) : std::string());
}

}  // namespace

TEST(Logs, NoRequestValueReachesTheTraceOrTheConsole) {
    svctest::World& w = svctest::World::get();
    const int card = w.slotOf(CardKind::Sha256);
    // The card requests below need this reader position. Without a card they would fail for
    // reasons that have nothing to do with logging.
    ASSERT_GE(card, 0);
    const std::string pin = svctest::CARD_PIN;
    Store store;
    zavtest::TempDir logs;
    const std::string trace = logs / "trace.log";
    // The root logger is sent to a file at level debug. The store and the log folder are declared
    // earlier, so they are destroyed after this process object.
    ServiceProcess service({
        {"KeyStore.folder", store.dir / "morvessa"},
        {"Card.moduleFolder", cardtest::SoftHsmCard::MODULE_FOLDER},
        {"Card.moduleName", cardtest::SoftHsmCard::MODULE_NAME},
        {"logging.loggers.root.channel", "trace"},
        {"logging.loggers.root.level", "debug"},
        {"logging.channels.trace.class", "FileChannel"},
        {"logging.channels.trace.path", trace},
    });
    ASSERT_TRUE(service.start()) << service.output();
    const unsigned short port = service.port();

    // For type 0 the slot is the user's name. For type 2, in theCard, it is the reader position as
    // a number.
    const Fields lena = {{"type", "0"}, {"slot", "lena"}, {"pin", PASSWORD}};
    const Fields theCard = {{"type", "2"}, {"slot", card}, {"pin", pin}};
    // Takes the base fields by value, so lena and theCard stay as they are for the next request.
    auto with = [](Fields fields, const Fields& more) {
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    std::set<std::string> asked;
    std::map<std::string, Answer> answers;  // by label
    // Expects success, since a request refused early might not reach the code that handles its
    // value. It uses EXPECT and returns the answer, as later requests need signatures and
    // ciphertexts from earlier ones.
    auto ask = [&](const std::string& label, const std::string& path, const Fields& fields) {
        SCOPED_TRACE(label);
        Answer a = askAsAPage(port, path, fields);
        EXPECT_TRUE(a.success) << a;
        asked.insert(path);
        return answers[label] = a;
    };
    // Issued under the root that TP.pfx holds, so the chain check succeeds once it is imported.
    const testpki::TestCert newcomer = testpki::makeLeaf("Logs Newcomer", store.root);
    // The Id of the part is what the enveloped signature points at through refId "p1".
    const std::string xml = "<doc xmlns=\"urn:zav:logs\"><part Id=\"p1\">" + marker("xml") + "</part></doc>";

    ask("echo", "/ws/echo", {{"data", marker("echo")}, {"pin", PASSWORD}});
    ask("list files", "/ws/list", {{"type", "0"}});
    ask("list readers", "/ws/list", {{"type", "2"}});
    ask("time", "/ws/time", {{"data", marker("time")}});
    ask("version", "/ws/version", {{"pin", pin}});
    ask("cert, files", "/ws/cert", lena);
    ask("cert, card", "/ws/cert", theCard);
    // The signature is kept for verify and selfVerify, which must send the same marker("sign")
    // again to match it.
    const Answer sign = ask("sign, files", "/ws/sign", with(lena, {{"data", marker("sign")}}));
    ask("sign, card", "/ws/sign", with(theCard, {{"data", marker("card-sign")}}));
    ask("verify", "/ws/verify",
        with(lena, {{"data", marker("sign")},
                    {"sign", sign.str("signature")},
                    {"remoteDn", svctest::serialHex(store.auth.x509())}}));
    ask("selfVerify", "/ws/selfVerify",
        with(lena, {{"data", marker("sign")}, {"sign", sign.str("signature")}}));
    ask("encrypt", "/ws/encrypt", with(theCard, {{"data", marker("encrypt")}}));
    const std::string cipher = svctest::hostEncrypt(w.card(CardKind::Sha256).keyx.x509(), PLAIN);
    const Answer decrypted = ask("decrypt", "/ws/decrypt", with(theCard, {{"ciph", upperHex(cipher)}}));
    // Shows that the service really held the plain text. Its absence from the logs would otherwise
    // prove nothing.
    EXPECT_EQ(decrypted.str("data"), PLAIN);
    ask("digest", "/ws/digest", {{"data", marker("digest")}, {"algo", "sha256"}});
    ask("digest, card", "/ws/digest", with(theCard, {{"data", marker("card-digest")}}));
    const Answer kxSigned = ask("KX sign", "/ws/KX_P7Sign", with(lena, {{"data", marker("kx-sign")}}));
    EXPECT_EQ(
        ask("KX verify", "/ws/KX_P7Verify", with(lena, {{"sign", kxSigned.str("signature")}})).str("data"),
        marker("kx-sign"));
    // Addressed by serial to lena's own encipherment certificate, so that lena can open it in the
    // next request.
    const Answer envelope = ask(
        "KX envelope", "/ws/KX_Envelope",
        with(lena, {{"data", marker("kx-envelope")}, {"remoteDn", svctest::serialHex(store.conf.x509())}}));
    EXPECT_EQ(
        ask("KX open", "/ws/KX_DeEnvelope", with(lena, {{"sign", envelope.str("signature")}})).str("data"),
        marker("kx-envelope"));
    const Answer enveloping = ask("XML enveloping", "/ws/XML_EnvelopingSign", with(lena, {{"data", xml}}));
    const Answer enveloped =
        ask("XML enveloped", "/ws/XML_EnvelopedSign", with(lena, {{"data", xml}, {"refId", "p1"}}));
    ask("XML verify", "/ws/XML_Verify", with(lena, {{"sign", enveloping.str("signature")}}));
    ask("XML verify enveloped", "/ws/XML_Verify", with(lena, {{"sign", enveloped.str("signature")}}));
    for (const char* path : {"/ws/P7_Sign", "/ws/P7_Sign_Detach", "/ws/SMIME_Sign"}) {
        // Swaps the four letters of "Sign" where they stand: "/ws/P7_Sign_Detach" becomes
        // "/ws/P7_Verify_Detach".
        const std::string verifyPath = std::string(path).replace(std::string(path).find("Sign"), 4, "Verify");
        const Answer made = ask(path, path, with(lena, {{"data", marker("p7")}}));
        Fields check = with(lena, {{"sign", made.str("signature")}});
        // A detached signature does not carry its content, so the check has to send the data
        // along.
        if (std::string(path) == "/ws/P7_Sign_Detach") check.push_back({"data", marker("p7")});
        ask(verifyPath, verifyPath, check);
    }
    const Answer mail =
        ask("S/MIME encrypt", "/ws/SMIME_Encrypt", with(theCard, {{"data", marker("smime")}}));
    // The opened message comes back as hexadecimal text.
    EXPECT_NE(ask("S/MIME decrypt", "/ws/SMIME_Decrypt", with(theCard, {{"sign", mail.str("cipherText")}}))
                  .str("data")
                  .find(upperHex(marker("smime"))),
              std::string::npos);
    ask("partners", "/ws/listTpCert", {});
    ask("partners for signing", "/ws/listTpAuthCert", {});
    ask("partner file", "/ws/listAllTpFileCert", {});
    ask("a user's partner file", "/ws/listUserTpCert", {{"type", "0"}, {"slot", "lena"}});
    // Import, chain check and delete run in this order because the last two find the newcomer in
    // the partner file by serial.
    ask("import", "/ws/importCert", {{"type", "0"}, {"slot", "lena"}, {"authCert", newcomer.certPem()}});
    ask("check a partner", "/ws/verifyCert",
        {{"type", "0"}, {"remoteDn", svctest::serialHex(newcomer.x509())}});
    ask("delete", "/ws/delTpCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(newcomer.x509())}});
    ask("login", "/ws/KX_Login", lena);
    // Wrong ones too: failures must not spill what was sent either.
    {
        // Calls askAsAPage directly, because ask would report the expected failure as an error.
        Answer wrong = askAsAPage(
            port, "/ws/sign",
            with({{"type", "0"}, {"slot", "lena"}, {"pin", "Wrong-Pw-55aa01"}}, {{"data", marker("wrong")}}));
        EXPECT_EQ(wrong.error, "EM0006") << wrong;
    }
    // Runs last of the requests, since the ones before it still open lena's files with PASSWORD.
    ask("change password", "/ws/chgPwd", with(lena, {{"newPin", NEW_PASSWORD}}));

    for (const std::string& path : servicePaths())
        EXPECT_TRUE(asked.count(path)) << path << " has no request here: add one";

    // The process is stopped before its files are read, so what it writes while closing down is
    // searched too.
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
    const std::string traced = readAll(trace);
    const std::string console = service.output();
    const std::string kept = readAll(service.home() + "/.local/state/zavorori/zavorori.log");
    EXPECT_NE(kept.find("ZAVorori listens on"), std::string::npos) << "the log keeps the console lines";

    // The trace is on and follows every request (paths, the headers by name).
    for (const std::string& path : servicePaths())
        EXPECT_NE(traced.find("DO service : " + path), std::string::npos) << path;
    // The header is named, with a parenthesis where its value would start. This shows that the
    // headers were traced while the cookie stayed out.
    EXPECT_NE(traced.find("Cookie: ("), std::string::npos) << traced.substr(0, 4000);
    EXPECT_NE(traced.find("Origin: http://localhost:8000"), std::string::npos);

    std::vector<std::pair<std::string, std::string>> secrets = {
        {"password", PASSWORD},
        {"new password", NEW_PASSWORD},
        {"wrong password", "Wrong-Pw-55aa01"},
        {"card PIN", pin},
        {"cookie", COOKIE},
        {"credentials", TOKEN},
        {"decrypted text", PLAIN},
    };
    // A line of the imported certificate's text.
    const std::string pem = newcomer.certPem();
    // Skips the BEGIN line and takes 64 characters, the length of a full PEM line, so the piece
    // contains no line break.
    secrets.push_back({"certificate text", pem.substr(pem.find('\n') + 1, 64)});
    for (const char* what : {"echo", "time", "sign", "card-sign", "encrypt", "digest", "card-digest",
                             "kx-sign", "kx-envelope", "xml", "p7", "smime", "wrong"})
        secrets.push_back({std::string("data ") + what, marker(what)});
    for (const auto& [what, value] : secrets) {
        SCOPED_TRACE(what);
        // Looks for the value as sent and as hexadecimal in both cases. With 21 secrets, three
        // forms and three outputs that makes 189 searches.
        for (const std::string& form : {value, svctest::toHex(value), upperHex(value)}) {
            EXPECT_EQ(traced.find(form), std::string::npos) << form << " in the trace";
            EXPECT_EQ(console.find(form), std::string::npos) << form << " on the console";
            EXPECT_EQ(kept.find(form), std::string::npos) << form << " in the log";
        }
    }
}
