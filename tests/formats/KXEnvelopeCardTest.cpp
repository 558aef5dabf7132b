// Envelopes opened by a card key: the content key is unwrapped on the card.

#include <gtest/gtest.h>

#include <memory>

#include "card/CardKeys.h"
#include "card/CardTestSupport.h"
#include "formats/KXFormatter.h"

using namespace cardtest;

namespace {

class KXEnvelopeOnCard : public SoftHsmCardTest {};

TEST_F(KXEnvelopeOnCard, TheCardsEnciphermentKeyOpensAnEnvelopeForIt) {
    const CardToken& token = hsm().card(CardKind::Sha256);
    // The token's reader is not fixed, so this access serves only to look up its position; the
    // session gets an access of its own on that slot.
    CardAccess lister(-1);
    const int slot = hsm().position(token, lister);
    ASSERT_GE(slot, 0);
    CardAccess access(slot);
    CardSession session(access, guard);
    CardKeys card(slot, session);
    ASSERT_TRUE(card.keyxCert());

    const std::string data = "給卡片的封套", sig(256, '\x11');
    std::string text;
    // Writing needs only the card's certificates; the private keys come into play for opening.
    KXFormatter::toKXEnvelope(card.signCert(), card.keyxCert(), data, sig, text);

    ossl::PkeyPtr cipherKey = card.getCipherPrivateKey(SoftHsmCard::PIN);
    ossl::PkeyPtr signerKey = card.getSignerPrivateKey(SoftHsmCard::PIN);
    ASSERT_TRUE(cipherKey && signerKey);
    // The formatter sees an ordinary key handle and needs no card-specific call.
    const KXContent opened = KXFormatter::openEnvelope(text, cipherKey.get());
    EXPECT_EQ(opened.data, data);
    EXPECT_EQ(opened.signature, sig);
    ASSERT_TRUE(opened.signCert && opened.cryptCert);
    EXPECT_EQ(X509_cmp(opened.signCert.get(), token.sign.x509()), 0);
    EXPECT_EQ(X509_cmp(opened.cryptCert.get(), token.keyx.x509()), 0);

    // The card's other key is not the receiver's.
    clearErrors();
    // The signing key sits on the same card and accepts the same PIN, so the refusal comes from
    // the key itself: the content key was enciphered for the other one.
    EXPECT_EQ(thrownCode([&] { KXFormatter::openEnvelope(text, signerKey.get()); }), "EM0076");
    EXPECT_TRUE(zavtest::errorListHas("解密失敗"));
}

}  // namespace
