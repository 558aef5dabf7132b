// The key source on its own: what a verification keeps when it lets the
// card go, and key files that never reach the card.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "card/CardAccess.h"
#include "card/CardCache.h"
#include "services/KeySource.h"
#include "services/fixtures/ServiceWorld.h"

namespace {

using cardtest::CardKind;
using cardtest::ForwardedCard;
using svctest::Answer;
using svctest::World;

// Whether another thread could take the card now (without waiting for it).
bool cardFreeForOthers(CardAccess& access) {
    // The mutex is recursive, so the thread that already holds it could lock it again and would
    // learn nothing. The attempt therefore runs on a thread of its own, and a lock it does gain is
    // released before the answer is returned.
    return std::async(std::launch::async,
                      [&] {
                          std::unique_lock<std::recursive_mutex> lock(access.kit().mutex(), std::try_to_lock);
                          return lock.owns_lock();
                      })
        .get();
}

TEST(KeySource, LettingGoFreesTheCardAndKeepsWhatVerificationNeeds) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    // Work still running on the module could hold the card and make the first probe fail.
    World::waitForIdleModule();
    CardAccess probe(slot);
    ASSERT_TRUE(cardFreeForOthers(probe));

    KeySource source(*w.context());
    source.openLibrary(slot);
    source.openCard(nullptr, slot, svctest::CARD_PIN, CardKeys::SIGNATURE_PAIR, CardKeys::SIGNATURE_PAIR, {});
    ASSERT_NE(source.signingKey(), nullptr);
    EXPECT_FALSE(cardFreeForOthers(probe)) << "the card is held for the request";
    // Has to come before letGo(), while the card and the certificates on it can still be read.
    source.gatherTrustAnchors();
    const std::string label = source.label();
    // Names and anchors are kept as pointers, so the comparisons below show that the very same
    // objects survive, not equal copies.
    const PartnerNames* names = source.partnerNames();
    STACK_OF(X509)* anchors = source.trustAnchors();
    ASSERT_NE(anchors, nullptr);
    const int anchorCount = sk_X509_num(anchors);

    source.letGo();
    EXPECT_TRUE(cardFreeForOthers(probe)) << "a later card request would wait for this one";
    EXPECT_EQ(source.signingCertificate(), nullptr);
    EXPECT_EQ(source.signingKey(), nullptr);
    // What the verification goes on with is still there.
    EXPECT_EQ(source.label(), label);
    EXPECT_EQ(source.partnerNames(), names);
    ASSERT_EQ(source.trustAnchors(), anchors);
    EXPECT_EQ(sk_X509_num(anchors), anchorCount);
    // Touches every anchor, because a stack can keep its count while the certificates in it have
    // already been freed.
    for (int i = 0; i < anchorCount; ++i)
        EXPECT_NE(X509_get_subject_name(sk_X509_value(anchors, i)), nullptr);
}

TEST(KeySource, KeyFileRequestsNeverReachTheCard) {
    World& w = World::get();
    const testpki::KeyStoreUser& user = w.alice();
    const svctest::Fields request = {
        {"type", "0"}, {"slot", user.name}, {"pin", user.password}, {"data", "files only"}};
    for (const char* path : {"/ws/sign", "/ws/P7_Sign", "/ws/KX_P7Sign", "/ws/cert", "/ws/digest"}) {
        SCOPED_TRACE(path);
        World::waitForIdleModule();
        ForwardedCard::select();
        // Puts a usable card in the reader. Without one, the zero counts below would prove
        // nothing.
        ForwardedCard::script("readers=1\ncard0=" + w.card(CardKind::Sha256).label + "\n");
        const Answer a = svctest::ask(path, request);
        EXPECT_TRUE(a.success) << a;
        // Waits again so that card calls the request may have left to the background are counted
        // too.
        World::waitForIdleModule();
        EXPECT_EQ(ForwardedCard::count("C_OpenSession"), 0u);
        EXPECT_EQ(ForwardedCard::count("C_Login"), 0u);
        EXPECT_EQ(ForwardedCard::count("C_FindObjectsInit"), 0u);
    }
    // Drops what was remembered of the scripted card and returns to SoftHSM, so that later tests
    // do not meet it.
    CardCache::clear();
    w.useSoftHsm();
}

}  // namespace
