// "/ws/list", "/ws/cert" and "/ws/version" through the dispatch (one test over the real WebSocket), with
// the SoftHSM cards, the scripted module and no card module at all.

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "card/CardAccess.h"
#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::World;

namespace {

// One reader as pkcs11-tool prints it. label and serial stay empty when the listing has no such
// lines for the slot, and the list test uses the empty label to tell which slots to check for a
// ready card.
struct Slot {
    std::string description, label, serial;
};

// The module's slots as pkcs11-tool lists them, in the module's order.
std::vector<Slot> moduleSlots(const std::string& module) {
    std::string out =
        zavtest::output("pkcs11-tool --module " + zavtest::shellQuote(module) + " -L 2>/dev/null");
    std::vector<Slot> slots;
    std::istringstream lines(out);
    std::string line;
    // regex_match must cover the whole line, so these patterns spell out the leading indent and
    // the padding before the colon. For "Slot 0 (0x1f): Reader A" the captured description is
    // "Reader A".
    const std::regex slot(R"(^Slot \d+ \(0x[0-9a-f]+\): (.*)$)");
    const std::regex label(R"(^\s+token label\s+: (.*)$)");
    const std::regex serial(R"(^\s+serial num\s+: (.*)$)");
    std::smatch m;
    // A slot line opens a new record and the token lines after it fill in the last one, so the
    // order of lines matters. Token lines before any slot line are ignored, since back() on an
    // empty vector is undefined.
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, slot))
            slots.push_back({m[1], "", ""});
        else if (!slots.empty() && std::regex_match(line, m, label))
            slots.back().label = m[1];
        else if (!slots.empty() && std::regex_match(line, m, serial))
            slots.back().serial = m[1];
    }
    return slots;
}

// Gives null both when the member is missing and when it is not an array. The type is compared
// first because extract throws on a mismatch, and callers assert on the pointer before using it.
Poco::JSON::Array::Ptr deviceList(const Answer& a) {
    if (!a.has("deviceList")) return nullptr;
    Poco::Dynamic::Var list = a.data->get("deviceList");
    if (list.type() != typeid(Poco::JSON::Array::Ptr)) return nullptr;
    return list.extract<Poco::JSON::Array::Ptr>();
}

// Reads a member as text, so a JSON true compares equal to "true". The "(absent)" marker keeps a
// missing member, or a null object, distinct from one that is present but empty.
std::string member(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    return object && object->has(key) ? object->getValue<std::string>(key) : std::string("(absent)");
}

}  // namespace

TEST(ListService, ReadersAreTheModulesSlots) {
    World& w = World::get();
    w.useSoftHsm();
    const std::vector<Slot> slots = moduleSlots(w.hsm().modulePath());
    // Guards against a listing that could not be parsed, which would leave nothing to compare. The
    // bound is not an equality because SoftHSM also shows a slot for a token not yet initialised.
    ASSERT_GE(slots.size(), w.hsm().cards().size());
    Answer a = svctest::ask("/ws/list", {{"type", "2"}});
    ASSERT_TRUE(a.wellFormed) << a;
    ASSERT_TRUE(a.success) << a;
    EXPECT_EQ(a.str("func"), "list");
    Poco::JSON::Array::Ptr list = deviceList(a);
    ASSERT_TRUE(list) << a;
    ASSERT_EQ(list->size(), slots.size()) << a;
    // Records are compared by position, so the answer must keep the module's slot order as well as
    // its content.
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(slots[i].description);
        Poco::JSON::Object::Ptr record = list->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(member(record, "readerName"), slots[i].description);
        // Readiness and card id are checked only where the tool printed a token label; for the
        // other slots just the name and the two empty members below are compared.
        if (!slots[i].label.empty()) {
            EXPECT_EQ(member(record, "isReady"), "true");
            EXPECT_EQ(member(record, "moicaId"), slots[i].serial);
        }
        // Expecting "" requires the member to exist, because a missing one would read as
        // "(absent)".
        EXPECT_EQ(member(record, "cardType"), "");
        EXPECT_EQ(member(record, "cardATRId"), "");
    }
}

TEST(ListService, ReadersWithoutCardsAndOddNames) {
    World& w = World::get();
    w.useScripted(
        "slots=2\ncard0=0\ndesc0=Reader \"Q\" \\ one\ndesc1=Reader two\nserial1=ZAV0000000000001\n");
    Answer a = call("/ws/list", {{"type", "2"}});
    ASSERT_TRUE(a.wellFormed) << a;
    ASSERT_TRUE(a.success) << a;
    Poco::JSON::Array::Ptr list = deviceList(a);
    ASSERT_TRUE(list) << a;
    ASSERT_EQ(list->size(), 2u) << a;
    const struct {
        const char* name;
        const char* ready;
        const char* id;
    } expected[] = {{"Reader \"Q\" \\ one", "false", ""}, {"Reader two", "true", "ZAV0000000000001"}};
    for (unsigned i = 0; i < 2; ++i) {
        Poco::JSON::Object::Ptr record = list->getObject(i);
        EXPECT_EQ(member(record, "readerName"), expected[i].name) << a;
        EXPECT_EQ(member(record, "isReady"), expected[i].ready) << a;
        EXPECT_EQ(member(record, "moicaId"), expected[i].id) << a;
    }
    // Puts the SoftHSM cards back for later tests. A failed ASSERT returns before this line, so
    // tests that rely on those cards also select them at their own start.
    w.useSoftHsm();
}

TEST(ListService, UsersWithAndWithoutACardModule) {
    World& w = World::get();
    std::set<std::string> folders;
    // The expected users are the names of the directories directly under the store folder; plain
    // files there are not counted.
    for (Poco::DirectoryIterator it(w.store().folder()), end; it != end; ++it)
        if (it->isDirectory()) folders.insert(it.name());
    // Without this, an empty store and an empty answer would count as a match.
    ASSERT_FALSE(folders.empty());
    // Type "0" lists key folders, so the answer has to be the same whether or not a card module
    // can be loaded.
    for (bool module : {true, false}) {
        SCOPED_TRACE(module ? "SoftHSM" : "no card module");
        if (module)
            w.useSoftHsm();
        else
            w.useNoModule();
        Answer a = call("/ws/list", {{"type", "0"}});
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        Poco::JSON::Array::Ptr list = deviceList(a);
        ASSERT_TRUE(list) << a;
        std::set<std::string> users;
        for (size_t i = 0; i < list->size(); ++i)
            users.insert(member(list->getObject(static_cast<unsigned>(i)), "filename"));
        EXPECT_EQ(users, folders) << a;
        // The set drops repeats, so the sizes differ if a user is listed twice: three records
        // naming two users give 3 against 2.
        EXPECT_EQ(list->size(), users.size()) << a;
    }
    w.useSoftHsm();
}

TEST(ListService, NoReadersToList) {
    World& w = World::get();
    const struct {
        const char* what;
        const char* script;   // null: no card module
        const char* listing;  // a message the listing failure adds, or ""
    } cases[] = {
        {"no card module", nullptr, ""},
        {"module without readers", "slots=0\n", ""},
        {"reader listing fails", "slotListRv=0x30\n", "無任何smartcard讀卡機副程式(PCSC):"},
    };
    // All three causes must end in the same error code and message; only the failing listing must
    // also mention its own text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.script)
            w.useScripted(c.script);
        else
            w.useNoModule();
        Answer a = call("/ws/list", {{"type", "2"}});
        EXPECT_TRUE(svctest::failedWith(a, "EM0066", "找不到讀卡機設備"));
        // Tests the first character, so "" skips the check. Unlike script, listing must not be
        // null.
        if (*c.listing) {
            EXPECT_TRUE(a.mentions(c.listing)) << a;
        }
    }
    w.useSoftHsm();
}

TEST(CertService, DescribesTheSignatureAndEnciphermentCertificates) {
    World& w = World::get();
    w.useSoftHsm();
    const auto& alice = w.alice();
    const auto& bob = w.bob();
    const cardtest::CardToken& card = w.card(CardKind::Sha256);
    // Each row pairs a request with the certificates it should return: the auth and conf files for
    // a user, the sign and keyx pairs for a card. The X509 pointers are borrowed from the fixtures
    // and are not freed here.
    const struct {
        const char* what;
        svctest::Fields fields;
        X509* sign;
        X509* conf;  // null: no "certInfoConf"
    } cases[] = {
        {"Auth_ and Conf_ files",
         {{"type", "0"}, {"slot", alice.name}, {"pin", alice.password}},
         alice.auth.x509(),
         alice.conf.x509()},
        {"one file", {{"type", "0"}, {"slot", bob.name}, {"pin", bob.password}}, bob.auth.x509(), nullptr},
        {"card", {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}}, card.sign.x509(), card.keyx.x509()},
        {"card whose pairs are found by key usage",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::UsageOnly)}},
         w.card(CardKind::UsageOnly).sign.x509(),
         w.card(CardKind::UsageOnly).keyx.x509()},
        {"card without encipherment pair",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::NoKeyx)}},
         w.card(CardKind::NoKeyx).sign.x509(),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/cert", c.fields);
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("func"), "cert");
        ossl::X509Ptr pem = svctest::certFromPem(a.str("certPem"));
        ASSERT_TRUE(pem) << a;
        // Comparing the DER encodings shows that it is the same certificate byte for byte,
        // whatever the PEM line layout.
        EXPECT_EQ(svctest::derOf(pem.get()), svctest::derOf(c.sign));
        Poco::JSON::Object::Ptr info = a.object("certInfo");
        ASSERT_TRUE(info) << a;
        EXPECT_EQ(member(info, "serialNumberHex"), svctest::serialHex(c.sign));
        EXPECT_EQ(member(info, "subjectRevDN"), svctest::reversedSubject(c.sign));
        Poco::JSON::Object::Ptr conf = a.object("certInfoConf");
        if (c.conf) {
            ASSERT_TRUE(conf) << a;
            EXPECT_EQ(member(conf, "serialNumberHex"), svctest::serialHex(c.conf));
            EXPECT_EQ(member(conf, "subjectRevDN"), svctest::reversedSubject(c.conf));
        } else {
            // With no encipherment certificate the member must be left out altogether, not sent
            // empty.
            EXPECT_FALSE(a.has("certInfoConf")) << a;
        }
    }
}

TEST(CertService, CardReaderWithoutCardId) {
    World& w = World::get();
    // The reader is given an empty serial, and the request must then fail with EM0008 rather than
    // describe a certificate.
    w.useScripted("slots=1\nserial0=\n");
    Answer a = call("/ws/cert", {{"type", "2"}, {"slot", 0}});
    EXPECT_TRUE(svctest::failedWith(a, "EM0008", "不支援此種憑證"));
    w.useSoftHsm();
}

// Without a loadable card module, key files still serve; card requests are
// answered with "ES0008" and the load failure.
TEST(NoCardModule, KeyFilesServeAndCardRequestsReportTheModule) {
    World& w = World::get();
    w.useNoModule();
    const auto& alice = w.alice();
    Answer sign =
        call("/ws/sign", {{"type", "0"}, {"slot", alice.name}, {"pin", alice.password}, {"data", "x"}});
    EXPECT_TRUE(sign.success) << sign;
    Answer digest = call("/ws/digest", {{"algo", "SHA1"}, {"data", "x"}});
    EXPECT_TRUE(digest.success) << digest;
    // A card request asks for the card library first, even when its hash
    // needs no key.
    EXPECT_TRUE(
        svctest::failedWith(call("/ws/digest", {{"type", "2"}, {"slot", 0}, {"algo", "SHA1"}, {"data", "x"}}),
                            "ES0008", "讀取 HISECURE LIB 失敗"));

    const char* paths[] = {"/ws/cert",   "/ws/sign",    "/ws/selfVerify", "/ws/verify",
                           "/ws/digest", "/ws/encrypt", "/ws/decrypt"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        // One set of fields serves all seven paths. "00" is only filler for sign and ciph: the
        // module failure has to be reported ahead of any complaint about these values.
        Answer a = call(path, {{"type", "2"},
                               {"slot", 0},
                               {"pin", svctest::CARD_PIN},
                               {"data", "x"},
                               {"sign", "00"},
                               {"ciph", "00"},
                               {"remoteDn", svctest::serialHex(w.store().partnerAuth.x509())}});
        EXPECT_TRUE(svctest::failedWith(a, "ES0008", "讀取 HISECURE LIB 失敗"));
    }
    w.useSoftHsm();
}

namespace {

// Asks pkcs11-tool for the text the service should report. The lazy group stops at the first "
// (ver", so "Library   Some module (ver 2.6)" gives "Some module".
std::string libraryDescription(const std::string& module) {
    std::string out =
        zavtest::output("pkcs11-tool --module " + zavtest::shellQuote(module) + " -I 2>/dev/null");
    std::smatch m;
    const std::regex library(R"(Library\s+(.*?) \(ver)");
    return std::regex_search(out, m, library) ? std::string(m[1]) : std::string("(no description)");
}

// Runs in a process of its own: the module's description, once read, stays
// for the life of the process, so "not installed" shows only before any load.
[[noreturn]] void versionStory() {
    std::string failures;
    // Collects mismatches as text instead of using EXPECT, because a failure recorded in the child
    // process would not reach the parent's test result.
    auto check = [&failures](const char* step, const Answer& a, const std::string& hiCOS) {
        if (!a.wellFormed || !a.success || !a.error.empty() || a.str("func") != "version" ||
            a.str("version") != "1.2.0" || a.str("hiCOS") != hiCOS)
            failures += std::string(step) + ": expected hiCOS \"" + hiCOS + "\", got " + a.text + "\n";
    };
    {
        // The inner block makes the server and the temporary folder go through their destructors
        // before _exit, which runs none.
        TestServer server;
        auto version = [&server] { return svctest::parseAnswer(server.request("/ws/version", "{}")); };
        testpki::TempDir dir("zavsvc");
        testpki::writeFile(dir.file("softhsm2.conf"), "directories.tokendir = " + dir.mkdir("tokens") +
                                                          "\nobjectstore.backend = file\n");
        // Set before SoftHSM is first loaded, since it finds its token folder through this
        // variable. The pkcs11-tool run below inherits it too.
        setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        const std::string softhsm =
            std::string(cardtest::SoftHsmCard::MODULE_FOLDER) + cardtest::SoftHsmCard::MODULE_NAME;

        // This step has to come first: after one successful load the answer would be the
        // remembered description.
        CardAccess::configure("/nonexistent/zavorori-test/", "libzav-no-such-module.so");
        check("no module", version(), "HiCOS3 Not installed");
        CardAccess::configure(cardtest::SoftHsmCard::MODULE_FOLDER, cardtest::SoftHsmCard::MODULE_NAME);
        const std::string description = libraryDescription(softhsm);
        check("SoftHSM", version(), description);
        // Waits for the module to fall idle before the configuration is switched away from it.
        World::waitForIdleModule();
        CardAccess::configure("/nonexistent/zavorori-test/", "libzav-no-such-module.so");
        // The configured path is unusable again, but the description from the earlier load is
        // still expected.
        check("module gone after a load", version(), description);
        World::waitForIdleModule();
    }
    // The parent judges by the exit code alone, as its empty pattern matches any output; this text
    // is there to explain a failure.
    std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    _exit(failures.empty() ? 0 : 1);
}

}  // namespace

TEST(VersionService, ReportsTheCardModuleItCouldLoad) {
    // The threadsafe style starts the test binary afresh for the child. A plain fork would inherit
    // a description already read by earlier tests, and the "not installed" step would fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(versionStory(), ::testing::ExitedWithCode(0), "");
}
