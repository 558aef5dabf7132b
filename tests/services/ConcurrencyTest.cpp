// Sixteen pages at once: signing with different key files and with the
// cards, and a mix of card work, reader list refreshes and failing requests.
// Every answer must be the one for its own request.

#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>

#include <set>

#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::World;

using Request = svctest::Request;
using svctest::together;

// Jobs carry what is needed to check their answers later: the certificate, the digest and the
// signed text. The requests are built in job order, so answers[i] is checked against jobs[i]. A
// signature that went to the wrong request fails verification because no two texts are the same.
TEST(Concurrency, SixteenSignersAtOnceGetTheirOwnSignatures) {
    World& w = World::get();
    w.useSoftHsm();
    struct Job {
        svctest::Fields request;
        // Not owned: it points into certificates held by the World's users and cards, which must
        // stay in place until the answers are checked.
        X509* cert;
        const EVP_MD* md;
        std::string data;
    };
    std::vector<Job> jobs;
    const int cards[] = {w.slotOf(CardKind::Sha256), w.slotOf(CardKind::Sha1)};
    for (int i = 0; i < 16; ++i) {
        Job job;
        job.data = "request " + std::to_string(i) + " 並行";
        // Every fourth job goes to a card: 3 and 11 to the SHA-256 card, 7 and 15 to the SHA-1
        // card. Two requests thus compete for each card while twelve others use key files.
        if (i % 4 == 3) {
            const CardKind kind = (i / 4) % 2 ? CardKind::Sha1 : CardKind::Sha256;
            job.request = {{"type", "2"}, {"slot", cards[(i / 4) % 2]}, {"pin", svctest::CARD_PIN}};
            job.cert = w.card(kind).sign.x509();
            // The digest must follow the card kind, or a correct signature would fail the check at
            // the end.
            job.md = kind == CardKind::Sha1 ? EVP_sha1() : EVP_sha256();
        } else {
            // The index wraps round the crowd, so when there are fewer users than jobs some key
            // files are used by several requests at once.
            const testpki::KeyStoreUser& user =
                w.store().user(w.crowd()[static_cast<size_t>(i) % w.crowd().size()]);
            job.request = {{"type", "0"}, {"slot", user.name}, {"pin", user.password}};
            job.cert = user.auth.x509();
            job.md = EVP_sha256();
        }
        job.request.push_back({"data", job.data});
        jobs.push_back(std::move(job));
    }
    std::vector<Request> requests;
    for (const Job& job : jobs) requests.push_back({"/ws/sign", job.request});
    const std::vector<Answer> answers = together(requests);
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].data);
        const Answer& a = answers[i];
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        // Checked apart from the signature, so an answer that pairs the right signature with
        // another request's signer is caught too.
        EXPECT_EQ(a.str("signer"), svctest::reversedSubject(jobs[i].cert)) << a;
        std::string signature;
        ASSERT_TRUE(svctest::fromHex(a.str("signature"), signature)) << a;
        EXPECT_TRUE(svctest::hostVerifies(jobs[i].cert, jobs[i].md, jobs[i].data, signature)) << a;
    }
}

// Card work, reader list refreshes and failing key file requests at once:
// each answer is its own, and its messages are its own request's.
TEST(Concurrency, MixedRequestsKeepTheirAnswersAndMessagesApart) {
    World& w = World::get();
    w.useSoftHsm();
    const int cards[] = {w.slotOf(CardKind::Sha256), w.slotOf(CardKind::Sha1)};
    // Same order as the slots in `cards`: one index picks both the slot to decrypt in and the
    // certificate to encrypt for.
    const CardKind kinds[] = {CardKind::Sha256, CardKind::Sha1};
    // Counted before the burst, while no other request of this test is running, as the figure for
    // the concurrent lists to match.
    const size_t readers = svctest::ask("/ws/list", {{"type", "2"}}).data->getArray("deviceList")->size();

    enum class Kind { List, Decrypt, WrongPassword, Expired };
    struct Job {
        Kind kind;
        std::string expected;  // decrypted data, or the user whose password was wrong
    };
    std::vector<Job> jobs;
    std::vector<Request> requests;
    for (int i = 0; i < 16; ++i) {
        // Four requests of each kind, interleaved so that different kinds are neighbours in the
        // batch.
        switch (i % 4) {
            case 0:
                jobs.push_back({Kind::List, ""});
                requests.push_back({"/ws/list", {{"type", "2"}}});
                break;
            case 1: {
                const std::string plain = "secret " + std::to_string(i);
                // Requests 1 and 9 use the first card, 5 and 13 the second.
                const int card = (i / 4) % 2;
                const std::string cipher = svctest::hostEncrypt(w.card(kinds[card]).keyx.x509(), plain);
                jobs.push_back({Kind::Decrypt, plain});
                requests.push_back({"/ws/decrypt",
                                    {{"type", "2"},
                                     {"slot", cards[card]},
                                     {"pin", svctest::CARD_PIN},
                                     {"ciph", svctest::toHex(cipher)}}});
                break;
            }
            case 2: {
                // Requests 2, 6, 10 and 14 take crowd users 0 to 3. With a different user each
                // time, this test adds one wrong password per key file, well short of the five
                // that start a back-off.
                const std::string user = w.crowd()[static_cast<size_t>(i / 4)];
                jobs.push_back({Kind::WrongPassword, user});
                requests.push_back(
                    {"/ws/sign", {{"type", "0"}, {"slot", user}, {"pin", "wrong " + user}, {"data", "x"}}});
                break;
            }
            default:
                // The password is the right one, so the request gets past the password check and
                // fails on the expired certificate instead.
                jobs.push_back({Kind::Expired, ""});
                requests.push_back({"/ws/sign",
                                    {{"type", "0"},
                                     {"slot", w.expired().name},
                                     {"pin", w.expired().password},
                                     {"data", "x"}}});
        }
    }
    const std::vector<Answer> answers = together(requests);
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const Answer& a = answers[i];
        ASSERT_TRUE(a.wellFormed) << a;
        switch (jobs[i].kind) {
            case Kind::List: {
                EXPECT_TRUE(a.success) << a;
                // A missing data object or list becomes a null pointer here, so the assertion
                // below reports it before the size is read.
                Poco::JSON::Array::Ptr list = a.data ? a.data->getArray("deviceList") : nullptr;
                ASSERT_TRUE(list) << a;
                EXPECT_EQ(list->size(), readers) << a;
                // A message here would have to come from another request, since a successful list
                // is expected to carry none.
                EXPECT_TRUE(a.messages.empty()) << a;
                break;
            }
            case Kind::Decrypt:
                EXPECT_TRUE(a.success) << a;
                EXPECT_EQ(a.str("data"), jobs[i].expected) << a;
                EXPECT_TRUE(a.messages.empty()) << a;
                break;
            case Kind::WrongPassword:
                EXPECT_EQ(a.error, "EM0006") << a;
                // The message names the file whose password was wrong: this request's.
                EXPECT_TRUE(a.mentions("憑證密碼錯誤:" + w.store().user(jobs[i].expected).authPath)) << a;
                for (const std::string& message : a.messages) {
                    EXPECT_EQ(message.find("憑證已過期"), std::string::npos) << a;
                    // The user's own name is skipped because its path belongs in the message. The
                    // slashes match a whole folder name, so a user whose name is merely part of
                    // another's raises no false alarm.
                    for (const std::string& other : w.crowd()) {
                        if (other != jobs[i].expected) {
                            EXPECT_EQ(message.find("/" + other + "/"), std::string::npos) << a;
                        }
                    }
                }
                break;
            case Kind::Expired:
                EXPECT_EQ(a.error, "EM0011") << a;
                EXPECT_TRUE(a.mentions("憑證已過期")) << a;
                for (const std::string& message : a.messages)
                    EXPECT_EQ(message.find("憑證密碼錯誤"), std::string::npos) << a;
                break;
        }
    }
}

namespace {

// The users that log in at once: every one of their certificates must end up
// in the partner file.
std::vector<const testpki::KeyStoreUser*> loginCrowd() {
    World& w = World::get();
    // The pointers refer to users kept by the World, so they outlive the returned vector.
    std::vector<const testpki::KeyStoreUser*> users = {&w.alice(), &w.bob()};
    for (const std::string& name : w.crowd()) users.push_back(&w.store().user(name));
    return users;
}

// A multiset ignores the order in which concurrent edits landed but still counts copies, so a
// certificate stored twice makes the comparison fail. The check is an EXPECT because googletest's
// fatal assertions cannot be used in a function that returns a value.
std::multiset<std::string> partnerFileSerials() {
    bool opened = false;
    std::vector<std::string> listed = svctest::opensslPartnerSerials(World::get().store().tpPath(), &opened);
    EXPECT_TRUE(opened) << "openssl cannot open TP.pfx with the empty password";
    return {listed.begin(), listed.end()};
}

}  // namespace

// Eight imports of different certificates and eight logins at once, all
// editing TP.pfx: every certificate ends up in it, each exactly once.
TEST(Concurrency, ImportsAndLoginsAtOnceAllReachThePartnerFile) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    // Starts from what the file already holds, so losing an old entry fails the test as well. The
    // login certificates must not be listed yet: adding them below would make the test expect two
    // copies.
    std::multiset<std::string> expected = partnerFileSerials();
    std::vector<testpki::TestCert> imports;
    std::vector<Request> requests;
    for (int i = 0; i < 8; ++i) {
        imports.push_back(testpki::makeLeaf("Concurrent Import " + std::to_string(i), w.store().root));
        expected.insert(svctest::serialHex(imports.back().x509()));
        requests.push_back(
            {"/ws/importCert", {{"type", "0"}, {"slot", "alice"}, {"authCert", imports.back().certPem()}}});
    }
    for (const testpki::KeyStoreUser* user : loginCrowd()) {
        expected.insert(svctest::serialHex(user->auth.x509()));
        // A user with a single key file has the same path for both, and its certificate must be
        // expected once, not twice.
        if (user->confPath != user->authPath) expected.insert(svctest::serialHex(user->conf.x509()));
        requests.push_back({"/ws/KX_Login", {{"type", "0"}, {"slot", user->name}, {"pin", user->password}}});
    }
    // Eight imports and eight logins. The loop below relies on the imports filling indexes 0 to 7.
    ASSERT_EQ(requests.size(), 16u);
    const std::vector<Answer> answers = together(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(requests[i].first + " " + std::to_string(i));
        EXPECT_TRUE(answers[i].success) << answers[i];
        if (i < 8) {
            EXPECT_EQ(answers[i].str("addAuthCert"), "Success") << answers[i];
        }
    }
    EXPECT_EQ(partnerFileSerials(), expected);
}

// Logins racing deletes: no deleted partner comes back, no login's
// certificate is lost.
TEST(Concurrency, LoginsRacingDeletesLoseNeitherChange) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    std::vector<testpki::TestCert> doomed;
    for (int i = 0; i < 8; ++i)
        doomed.push_back(testpki::makeLeaf("Doomed " + std::to_string(i), w.store().root));
    std::vector<const testpki::TestCert*> file = {&w.store().root, &w.store().partnerAuth,
                                                  &w.store().partnerConf};
    // Addresses are taken after `doomed` has stopped growing, since a later push_back could move
    // its elements and leave these pointers dangling.
    for (const testpki::TestCert& cert : doomed) file.push_back(&cert);
    w.store().writePartnerFile(file);

    std::multiset<std::string> expected;
    // The doomed certificates are left out from the start, so one written back by a login working
    // from an older copy of the file shows up as an extra serial.
    for (const testpki::TestCert* cert : {&w.store().root, &w.store().partnerAuth, &w.store().partnerConf})
        expected.insert(svctest::serialHex(cert->x509()));
    std::vector<Request> requests;
    // Each pass adds a delete and then a login, so request 2i removes doomed[i] and request 2i+1
    // logs in user i. The even indexes checked below are therefore the deletes.
    for (size_t i = 0; i < doomed.size(); ++i) {
        requests.push_back(
            {"/ws/delTpCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(doomed[i].x509())}}});
        // Needs at least as many login users as doomed certificates, eight here.
        const testpki::KeyStoreUser* user = loginCrowd()[i];
        expected.insert(svctest::serialHex(user->auth.x509()));
        if (user->confPath != user->authPath) expected.insert(svctest::serialHex(user->conf.x509()));
        requests.push_back({"/ws/KX_Login", {{"type", "0"}, {"slot", user->name}, {"pin", user->password}}});
    }
    const std::vector<Answer> answers = together(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(requests[i].first + " " + std::to_string(i));
        EXPECT_TRUE(answers[i].success) << answers[i];
        if (i % 2 == 0) {
            EXPECT_EQ(answers[i].str("remove"), "true") << answers[i];
        }
    }
    // The answers alone cannot show a lost update: an edit may report success and then be
    // overwritten by another. The final content of the file settles it.
    EXPECT_EQ(partnerFileSerials(), expected);
}
