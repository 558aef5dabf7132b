// What a card request costs the card, counted by the forwarding module in
// front of SoftHSM, and a card swapped between two requests, through the
// real server.

#include "card/CardCache.h"
#include "services/fixtures/ServiceWorld.h"

namespace {

using cardtest::CardKind;
using cardtest::ForwardedCard;
using svctest::Answer;
using svctest::ask;
using svctest::World;

// The world's next requests find `card` alone in reader 0 (and whatever
// `more` scripts), with the call counts cleared.
void useForwarded(const cardtest::CardToken& card, const std::string& more = "") {
    World::waitForIdleModule();
    ForwardedCard::select();
    ForwardedCard::script("readers=1\ncard0=" + card.label + "\n" + more);
}

void expectSignedBy(const Answer& a, const cardtest::CardToken& card, const std::string& data) {
    ASSERT_TRUE(a.success) << a;
    std::string signature;
    ASSERT_TRUE(svctest::fromHex(a.str("signature"), signature)) << a;
    EXPECT_TRUE(svctest::hostVerifies(card.sign.x509(), EVP_sha256(), data, signature)) << a;
    // The certificate reported is the one that signed.
    EXPECT_EQ(a.str("certPem"), card.sign.certPem());
}

TEST(CardCalls, ACardSignatureOnAKnownCardMakesAtMostSixteenCalls) {
    World& w = World::get();
    const cardtest::CardToken& card = w.card(CardKind::Sha256);
    const svctest::Fields request = {
        {"type", "2"}, {"slot", 0}, {"pin", svctest::CARD_PIN}, {"data", "counted"}};
    useForwarded(card);
    expectSignedBy(ask("/ws/sign", request), card, "counted");
    useForwarded(card);
    expectSignedBy(ask("/ws/sign", request), card, "counted");
    World::waitForIdleModule();
    EXPECT_LE(ForwardedCard::count(), 16u);
    EXPECT_EQ(ForwardedCard::count("C_Login"), 1u);

    // Another card in the reader before the next request: that one signs,
    // and its certificate is the one reported.
    const cardtest::CardToken& other = w.card(CardKind::Sha1);
    useForwarded(card, "events=0\nat=C_GetSlotList:1\nthen=card0=" + other.label);
    const Answer swapped = ask("/ws/sign", request);
    ASSERT_TRUE(swapped.success) << swapped;
    std::string signature;
    ASSERT_TRUE(svctest::fromHex(swapped.str("signature"), signature));
    EXPECT_TRUE(svctest::hostVerifies(other.sign.x509(), EVP_sha1(), "counted", signature));
    EXPECT_EQ(swapped.str("certPem"), other.sign.certPem());

    // Swapped between the request's checks and its work: the card's code.
    useForwarded(card, "events=0\nat=C_OpenSession:1\nthen=card0=" + other.label);
    EXPECT_TRUE(svctest::failedWith(ask("/ws/sign", request), "EM0008", "不支援此種憑證"));
    World::waitForIdleModule();
    CardCache::clear();
    w.useSoftHsm();
}

TEST(CardCalls, EveryCardRequestLogsInOnceAndClosesWhatItOpened) {
    World& w = World::get();
    const cardtest::CardToken& card = w.card(CardKind::Sha256);
    const svctest::Fields base = {{"type", "2"}, {"slot", 0}, {"pin", svctest::CARD_PIN}, {"data", "once"}};
    // Services that use the signing key more than once: the raw signature
    // and the key handed to OpenSSL share the request's one login.
    const char* const paths[] = {"/ws/sign", "/ws/P7_Sign", "/ws/KX_P7Sign", "/ws/SMIME_Encrypt"};
    for (const char* path : paths) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE(std::string(path) + (kept ? ", card kept" : ", card read"));
            if (!kept) CardCache::clear();
            useForwarded(card);
            const Answer a = ask(path, base);
            EXPECT_TRUE(a.success) << a;
            World::waitForIdleModule();
            EXPECT_EQ(ForwardedCard::count("C_Login"), 1u);
            EXPECT_EQ(ForwardedCard::count("C_Logout"), 1u);
            EXPECT_EQ(ForwardedCard::count("C_CloseSession"), ForwardedCard::count("C_OpenSession"));
        }
    }
    CardCache::clear();
    w.useSoftHsm();
}

}  // namespace
