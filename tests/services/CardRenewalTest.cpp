// A card renewed in place between two requests: the same serial number and
// label, new keys and certificates under the same ids. The second request
// answers with the new certificates, and a signature only ever comes with the
// certificate that verifies it.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "card/CardCache.h"
#include "formats/KXFormatter.h"
#include "formats/SoftwareKeyOps.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::ask;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

const std::string DATA = "renewed 付款 1000";

bool same(X509* a, X509* b) { return a && b && X509_cmp(a, b) == 0; }

// The member of a certificate description, as the service wrote it.
std::string described(const Answer& a, const std::string& object, const std::string& member) {
    Poco::JSON::Object::Ptr description = a.object(object);
    return description && description->has(member) ? description->getValue<std::string>(member) : "";
}

}  // namespace

TEST(CardRenewal, TheNextRequestAnswersWithTheRenewedCertificates) {
    World& w = World::get();
    w.useSoftHsm();
    svctest::PartnerFileGuard restorePartners;
    const cardtest::CardToken& token = w.card(CardKind::Sha256);
    const Fields card = {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}};
    cardtest::CardRenewal renewal(token);
    const EVP_MD* sha256 = EVP_sha256();

    auto none = [] { return Fields(); };
    auto data = [] { return Fields{{"data", DATA}}; };
    const struct {
        const char* path;
        // The request's members besides the card's, for what the card holds now.
        std::function<Fields()> extra;
        // Checks the answer against the certificates the card holds now.
        std::function<void(const Answer&)> check;
    } requests[] = {
        {"/ws/cert", none,
         [&](const Answer& a) {
             EXPECT_EQ(a.str("certPem"), renewal.sign().certPem()) << a;
             EXPECT_EQ(described(a, "certInfo", "serialNumberHex"),
                       svctest::serialHex(renewal.sign().x509()));
             EXPECT_EQ(described(a, "certInfoConf", "serialNumberHex"),
                       svctest::serialHex(renewal.keyx().x509()));
         }},
        {"/ws/sign", data,
         [&](const Answer& a) {
             EXPECT_EQ(a.str("certPem"), renewal.sign().certPem()) << a;
             std::string signature;
             ASSERT_TRUE(svctest::fromHex(a.str("signature"), signature)) << a;
             const ossl::X509Ptr returned = svctest::certFromPem(a.str("certPem"));
             ASSERT_TRUE(returned) << a;
             EXPECT_TRUE(svctest::opensslVerifies(returned.get(), "sha256", DATA, signature)) << a;
         }},
        {"/ws/selfVerify",
         [&] {
             return Fields{{"data", DATA},
                           {"sign", svctest::toHex(svctest::hostSign(renewal.sign().pkey(), sha256, DATA))}};
         },
         [&](const Answer& a) { EXPECT_EQ(a.str("verifyResult"), "true") << a; }},
        {"/ws/encrypt", data,
         [&](const Answer& a) {
             std::string cipher, plain;
             ASSERT_TRUE(svctest::fromHex(a.str("cipherText"), cipher)) << a;
             EXPECT_TRUE(svctest::opensslDecrypts(renewal.keyx().keyPem(), cipher, plain)) << a;
             EXPECT_EQ(plain, DATA);
         }},
        {"/ws/P7_Sign", data,
         [&](const Answer& a) {
             std::string text = a.str("signature"), content;
             const VerifiedCms verified = SoftwareKeyOps::p7Verify(text, content, false, false);
             EXPECT_TRUE(same(verified.signCert.get(), renewal.sign().x509())) << a;
             EXPECT_EQ(verified.data, DATA);
         }},
        {"/ws/KX_P7Sign", data,
         [&](const Answer& a) {
             const KXContent read = KXFormatter::readSigned(a.str("signature"));
             EXPECT_TRUE(same(read.signCert.get(), renewal.sign().x509())) << a;
             EXPECT_TRUE(same(read.cryptCert.get(), renewal.keyx().x509())) << a;
             EXPECT_TRUE(svctest::hostVerifies(read.signCert.get(), sha256, read.data, read.signature)) << a;
         }},
        {"/ws/KX_Login", none,
         [&](const Answer& a) {
             EXPECT_EQ(described(a, "certInfo", "serialNumberHex"),
                       svctest::serialHex(renewal.sign().x509()));
             // The partner file gets the certificates the card holds now.
             const std::vector<std::string> serials = svctest::opensslPartnerSerials(w.store().tpPath());
             for (X509* cert : {renewal.sign().x509(), renewal.keyx().x509()})
                 EXPECT_NE(std::find(serials.begin(), serials.end(), svctest::serialHex(cert)), serials.end())
                     << a;
         }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.path);
        // The first request leaves the card's certificates kept.
        Answer before = ask(r.path, with(card, r.extra()));
        EXPECT_TRUE(before.success) << before;
        renewal.renew();
        Answer after = ask(r.path, with(card, r.extra()));
        EXPECT_TRUE(after.success) << after;
        try {
            if (after.success) r.check(after);
        } catch (const std::exception& e) {
            // A signature that its own certificate does not verify.
            ADD_FAILURE() << "the answer does not verify: " << e.what() << "\n" << after;
        }
    }
    World::waitForIdleModule();
    CardCache::clear();
}
