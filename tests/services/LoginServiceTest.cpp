// "/ws/KX_Login" through the dispatch (one test over the real WebSocket): the descriptions it answers
// with, and the user's certificates it registers in TP.pfx (chain, then the authentication certificate, then
// the confidentiality certificate, each once), for key files and for the card.

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include "base/AtomicFile.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::World;
using testpki::TestCert;

namespace {

std::string tpPath() { return World::get().store().tpPath(); }

// Keeps the order of the answer, since the tests compare whole lists. A missing list gives an
// empty result instead of an exception, and the loop condition also covers a "certList" that is
// not an array.
std::vector<std::string> listedSerials(const Answer& a) {
    std::vector<std::string> out;
    if (!a.has("certList")) return out;
    Poco::JSON::Array::Ptr list = a.data->getArray("certList");
    for (unsigned i = 0; list && i < list->size(); ++i)
        out.push_back(list->getObject(i)->getValue<std::string>("serialNo"));
    return out;
}

// The order is that of the partner file before any login; every expected list starts with these
// five.
std::vector<const TestCert*> worldPartners() {
    World& w = World::get();
    return {&w.store().root, &w.store().partnerAuth, &w.store().partnerConf, &w.expiredPartner(),
            &w.strayPartner()};
}

// Appends without sorting or dropping repeats, so a certificate registered twice or in the wrong
// place shows up as a difference.
std::vector<std::string> plus(const std::vector<const TestCert*>& list,
                              const std::vector<const TestCert*>& more) {
    std::vector<std::string> out = testpki::serialsOf(list);
    for (const std::string& serial : testpki::serialsOf(more)) out.push_back(serial);
    return out;
}

// Finished writes of any file, counted while a test wants them.
std::atomic<int> renames{0};
// Returning true lets the write go on, so this hook only watches. A hook that returns false makes
// the write fail, as the test with the failing write does.
bool countRenames(AtomicFile::Step step) {
    if (step == AtomicFile::Step::Renamed) ++renames;
    return true;
}

// A user with its own CA, which the partner file does not hold yet.
struct NewUser {
    std::string name, password = "new-pass";
    TestCert ca, auth, conf;
};

// Creates the folder and the Auth_ and Conf_ files that a key-file login looks for, both under one
// password. With chainHoldsAuth, the first file also lists the authentication certificate in its
// own chain, so a login meets it twice and must still add it once.
NewUser addUserWithOwnCa(const std::string& name, bool chainHoldsAuth = false) {
    NewUser user;
    user.name = name;
    user.ca = testpki::makeCa(name + " CA");
    user.auth = testpki::makeLeaf(name + " Auth", user.ca);
    user.conf = testpki::makeLeaf(name + " Conf", user.ca, {"keyEncipherment", "dataEncipherment"});
    const std::string folder = World::get().store().folder() + "/" + name;
    Poco::File(folder).createDirectories();
    std::vector<const TestCert*> authChain = {&user.ca};
    if (chainHoldsAuth) authChain.push_back(&user.auth);
    testpki::writePkcs12(folder + "/Auth_" + name + ".pfx", user.auth, authChain, user.password);
    testpki::writePkcs12(folder + "/Conf_" + name + ".pfx", user.conf, {&user.ca}, user.password);
    return user;
}

svctest::Fields login(const std::string& user, const std::string& pin) {
    return {{"type", "0"}, {"slot", user}, {"pin", pin}};
}

}  // namespace

// Bob has one file and alice two, so the second description must be missing for him and present
// for her.
TEST(Login, DescribesTheUsersCertificatesOneOrTwoFiles) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const struct {
        const testpki::KeyStoreUser& user;
        bool conf;
    } cases[] = {{w.bob(), false}, {w.alice(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.name);
        Answer a = svctest::ask("/ws/KX_Login", login(c.user.name, c.user.password));
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("func"), "KX_Login");
        Poco::JSON::Object::Ptr auth = a.object("certInfo");
        ASSERT_TRUE(auth) << a;
        // Present for key files only; the card test below expects the field to be absent.
        EXPECT_EQ(auth->getValue<std::string>("cardType"), "ZIZU12");
        EXPECT_EQ(auth->getValue<std::string>("serialNumberHex"), svctest::serialHex(c.user.auth.x509()));
        EXPECT_EQ(a.has("certInfoConf"), c.conf) << a;
        if (c.conf) {
            Poco::JSON::Object::Ptr conf = a.object("certInfoConf");
            ASSERT_TRUE(conf) << a;
            EXPECT_EQ(conf->getValue<std::string>("serialNumberHex"), svctest::serialHex(c.user.conf.x509()));
        }
        // The answer's list already holds the user's own certificates.
        std::vector<std::string> expected = plus(worldPartners(), {&c.user.auth});
        // Bob ends with 5 + 1 = 6 serials and alice with 5 + 2 = 7. No CA is added for either of
        // them, in contrast to the users who bring their own.
        if (c.conf) expected.push_back(svctest::serialHex(c.user.conf.x509()));
        EXPECT_EQ(listedSerials(a), expected);
        EXPECT_EQ(svctest::opensslPartnerSerials(tpPath()), expected);
        // Puts the file back between the cases, as the next expected list again starts from the
        // five original partners.
        testpki::writeFile(tpPath(), guard.original());
    }
}

TEST(Login, WrongPinOnEitherFileIsRefusedAndChangesNothing) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    // Two files under different passwords: the second one refuses the PIN.
    NewUser mixed = addUserWithOwnCa("mixedpins");
    // Replaces the second file written by the helper with one under another password, so the PIN
    // that opens the first file fails on this one.
    testpki::writePkcs12(w.store().folder() + "/mixedpins/Conf_mixedpins.pfx", mixed.conf, {&mixed.ca},
                         "other");
    const std::string confPath = w.store().folder() + "/mixedpins/Conf_mixedpins.pfx";
    const struct {
        const char* label;
        svctest::Fields fields;
        const char* error;
        // Compared as a whole. A wrong PIN names the file that refused it, while an empty PIN
        // gives the message without a path.
        std::vector<std::string> messages;
    } cases[] = {
        {"wrong PIN", login("alice", "wrong"), "EM0006", {"憑證密碼錯誤:" + w.alice().authPath}},
        {"wrong PIN on the second file",
         login("mixedpins", mixed.password),
         "EM0006",
         {"憑證密碼錯誤:" + confPath}},
        {"no PIN", login("alice", ""), "EM0006", {"憑證密碼錯誤"}},
        {"unknown user", login("nobody", "x"), "EM0004", {"憑證不存在"}},
        {"unknown type", {{"type", "1"}, {"slot", "alice"}, {"pin", "x"}}, "EM0008", {"不支援此種憑證"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Answer a = call("/ws/KX_Login", c.fields);
        EXPECT_EQ(a.error, c.error) << a;
        EXPECT_EQ(a.messages, c.messages) << a;
        EXPECT_FALSE(a.has("certInfo")) << a;
        // For the user with mixed passwords the first file did open, so this also shows that
        // nothing is registered until both files have accepted the PIN.
        EXPECT_EQ(testpki::readFile(tpPath()), guard.original());
    }
}

// Both users must end up with the same three additions, although the second one's file repeats a
// certificate in its chain.
TEST(Login, FirstLoginAddsChainThenAuthThenConfAndTheSecondNothing) {
    svctest::PartnerFileGuard guard;
    const NewUser plain = addUserWithOwnCa("lena");
    const NewUser doubled = addUserWithOwnCa("lina", true);
    for (const NewUser* user : {&plain, &doubled}) {
        SCOPED_TRACE(user->name);
        testpki::writeFile(tpPath(), guard.original());
        const std::vector<std::string> expected =
            plus(worldPartners(), {&user->ca, &user->auth, &user->conf});

        renames = 0;
        // Installed just around the request, so the writes made by the test itself are not
        // counted. It is removed before the assertion, because a failing assertion leaves the test
        // and would leave the hook in place.
        World::get().faults().onStep(countRenames);
        Answer first = call("/ws/KX_Login", login(user->name, user->password));
        World::get().faults().onStep(nullptr);
        ASSERT_TRUE(first.success) << first;
        EXPECT_EQ(svctest::opensslPartnerSerials(tpPath()), expected);
        EXPECT_EQ(renames.load(), 3) << "one write per certificate added";
        EXPECT_EQ(listedSerials(first), expected);

        // The stamp catches a rewrite with identical content, which comparing the serials would
        // miss.
        const svctest::FileStamp before = svctest::fileStamp(tpPath());
        renames = 0;
        World::get().faults().onStep(countRenames);
        Answer second = call("/ws/KX_Login", login(user->name, user->password));
        World::get().faults().onStep(nullptr);
        ASSERT_TRUE(second.success) << second;
        EXPECT_EQ(renames.load(), 0);
        EXPECT_TRUE(svctest::fileStamp(tpPath()) == before) << "the second login rewrote the partner file";
        EXPECT_EQ(listedSerials(second), expected);
    }
}

// A write that fails stops the login with the write's code; what was added
// before it stays, and the next login adds the rest.
TEST(Login, FailedWriteKeepsEarlierAdditions) {
    svctest::PartnerFileGuard guard;
    const NewUser user = addUserWithOwnCa("lotte");
    // Static so that the lambda can use it without a capture. It outlives the test, hence the
    // reset on the next line.
    static std::atomic<int> writes{0};
    writes = 0;
    // Steps other than HalfWritten pass uncounted. The CA's write makes the count 1 and goes
    // through; the authentication certificate's makes it 2, and 2 < 2 is false, so that write
    // fails and the login stops before the third.
    World::get().faults().onStep(
        [](AtomicFile::Step step) { return step != AtomicFile::Step::HalfWritten || ++writes < 2; });
    Answer failed = call("/ws/KX_Login", login(user.name, user.password));
    World::get().faults().onStep(nullptr);
    EXPECT_EQ(failed.error, "EM0096") << failed;
    EXPECT_EQ(failed.messages, std::vector<std::string>{"檔案無寫入權限:" + tpPath()}) << failed;
    EXPECT_FALSE(failed.has("certList"));
    // Only the CA got in: the failed write left the file readable and without half an entry.
    EXPECT_EQ(svctest::opensslPartnerSerials(tpPath()), plus(worldPartners(), {&user.ca}));

    // The CA is already registered by now, so this login must add the other two certificates and
    // not repeat the first.
    Answer again = call("/ws/KX_Login", login(user.name, user.password));
    ASSERT_TRUE(again.success) << again;
    EXPECT_EQ(svctest::opensslPartnerSerials(tpPath()),
              plus(worldPartners(), {&user.ca, &user.auth, &user.conf}));
}

// Runs once with a card that has an encipherment key and once with one that has none, which
// decides whether a second description and a third certificate are expected.
TEST(Login, CardDescriptionsHaveNoCardTypeAndItsCertificatesAreAddedOnce) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    for (CardKind kind : {CardKind::Sha256, CardKind::NoKeyx}) {
        const cardtest::CardToken& card = w.card(kind);
        SCOPED_TRACE(card.label);
        testpki::writeFile(tpPath(), guard.original());
        const svctest::Fields request = {{"type", "2"}, {"slot", w.slotOf(kind)}, {"pin", svctest::CARD_PIN}};
        Answer a = call("/ws/KX_Login", request);
        ASSERT_TRUE(a.success) << a;
        Poco::JSON::Object::Ptr auth = a.object("certInfo");
        ASSERT_TRUE(auth) << a;
        EXPECT_FALSE(auth->has("cardType")) << a;
        EXPECT_EQ(auth->getValue<std::string>("serialNumberHex"), svctest::serialHex(card.sign.x509()));
        EXPECT_EQ(a.has("certInfoConf"), card.hasKeyx()) << a;
        if (card.hasKeyx()) {
            EXPECT_FALSE(a.object("certInfoConf")->has("cardType"));
        }

        // The card's CA and its own certificates, each once, after what was there.
        std::vector<std::string> file = svctest::opensslPartnerSerials(tpPath());
        const std::vector<std::string> before = testpki::serialsOf(worldPartners());
        // Must be an assertion: with fewer entries than before, the iterator arithmetic below
        // would run past the end of the list.
        ASSERT_GE(file.size(), before.size());
        EXPECT_EQ(std::vector<std::string>(file.begin(), file.begin() + static_cast<long>(before.size())),
                  before);
        // A multiset ignores the order of the card's certificates but still counts repeats. The
        // full card must add exactly three entries, the one without an encipherment key two.
        std::multiset<std::string> added(file.begin() + static_cast<long>(before.size()), file.end());
        std::multiset<std::string> expected = {svctest::serialHex(w.hsm().ca().x509()),
                                               svctest::serialHex(card.sign.x509())};
        if (card.hasKeyx()) expected.insert(svctest::serialHex(card.keyx.x509()));
        EXPECT_EQ(added, expected);

        // The second login is compared byte for byte, so even a rewrite with the same certificates
        // would show if its bytes differed.
        const std::string written = testpki::readFile(tpPath());
        ASSERT_TRUE(call("/ws/KX_Login", request).success);
        EXPECT_EQ(testpki::readFile(tpPath()), written);
    }
}
