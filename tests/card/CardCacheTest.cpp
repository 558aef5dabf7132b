// The card's certificates kept per reader, on SoftHSM cards behind the
// forwarding module: what one signature costs the card, that a card swapped
// or pulled (between requests, or between a request's checks and its work)
// is never taken for the one read before, and that a card renewed in place
// (same serial number and label) is read again before its old certificates
// are used.

#include <functional>

#include "base/ServiceError.h"
#include "card/CardCache.h"
#include "card/CardKeys.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"

using namespace cardtest;

namespace {

const std::string PIN = SoftHsmCard::PIN;

// What one card request ended with.
struct Outcome {
    std::string code;  // the code thrown, "" when none
    std::string signature;
    ossl::X509Ptr signer;  // the signature certificate the request holds once it signed
};

class CardCacheTest : public SoftHsmCardTest {
protected:
    void SetUp() override {
        SoftHsmCardTest::SetUp();
        ForwardedCard::select();
        CardCache::clear();
    }
    void TearDown() override { CardCache::clear(); }

    static std::string reader(CardKind kind) { return "readers=1\ncard0=" + hsm().card(kind).label + "\n"; }

    // One card signature the way a request makes it: the slot check lists
    // the readers, the key source reads the card of reader 0, the work signs.
    static Outcome signOnce(const std::string& data) {
        Outcome outcome;
        try {
            CardAccess access(0);
            PasswordGuard guard;
            CardSession session(access, guard);
            ReaderList::ListPtr readers = ReaderList::refresh(access);
            CardKeys card(readers->at(0), 0, session);
            card.sign(data, outcome.signature, PIN, CardKit::Hash::CERTIFICATES_OWN);
            outcome.signer = ossl::share(card.signCert());
        } catch (const ServiceError& e) {
            outcome.code = e.code();
        }
        EXPECT_FALSE(CardAccess::processKit().hasSession());
        return outcome;
    }

    // A signature is only ever reported with the certificate of its key.
    static void expectSignedBy(const Outcome& outcome, const testpki::TestCert& sign,
                               const std::string& data) {
        EXPECT_EQ(outcome.code, "");
        ASSERT_TRUE(outcome.signer);
        EXPECT_EQ(X509_cmp(outcome.signer.get(), sign.x509()), 0);
        EXPECT_TRUE(hostVerify(X509_get0_pubkey(sign.x509()), EVP_sha256(), data, outcome.signature));
    }
    static void expectSignedBy(const Outcome& outcome, const CardToken& card, const std::string& data) {
        expectSignedBy(outcome, card.sign, data);
    }
};

TEST_F(CardCacheTest, ASignatureOnAKeptCardMakesFewCalls) {
    const struct {
        CardKind kind;
        unsigned long keySearches;  // one per key id tried: "SIGN", then the certificate's own
    } cases[] = {{CardKind::Sha256, 1}, {CardKind::UsageOnly, 2}};
    for (const auto& c : cases) {
        const CardToken& card = hsm().card(c.kind);
        SCOPED_TRACE(card.label);
        CardCache::clear();
        ForwardedCard::script(reader(c.kind));
        const Outcome first = signOnce("first");
        expectSignedBy(first, card, "first");
        // The first request on the card reads its certificates in one search.
        EXPECT_EQ(ForwardedCard::count("C_FindObjectsInit"), 1 + c.keySearches);

        ForwardedCard::script(reader(c.kind));
        const Outcome again = signOnce("again");
        expectSignedBy(again, card, "again");
        // 16 calls when the key is under "SIGN"; each further id tried is one
        // more search of three calls.
        EXPECT_LE(ForwardedCard::count(), 13 + 3 * c.keySearches);
        // No certificate read again; the key's searches only; one login.
        EXPECT_EQ(ForwardedCard::count("C_GetAttributeValue"), 0u);
        EXPECT_EQ(ForwardedCard::count("C_FindObjectsInit"), c.keySearches);
        EXPECT_EQ(ForwardedCard::count("C_Login"), 1u);
        EXPECT_EQ(ForwardedCard::count("C_OpenSession"), 1u);
    }
}

TEST_F(CardCacheTest, ASwappedCardIsNeverTakenForTheOneReadBefore) {
    const CardToken& before = hsm().card(CardKind::Sha256);
    const CardToken& after = hsm().card(CardKind::UsageOnly);
    const std::string swap = "then=card0=" + after.label + "\n";
    enum Result { NEW_CARD, REFUSED, NOTHING_SIGNED };
    const struct {
        const char* name;
        bool kept;       // the first card's certificates are kept when the swap comes
        std::string at;  // the call before which the card is swapped
        Result result;
    } cases[] = {
        {"between requests, with slot events", true, "events=1\nat=C_GetSlotList:1\n", NEW_CARD},
        {"between requests, without slot events", true, "events=0\nat=C_GetSlotList:1\n", NEW_CARD},
        // The reader list of the request still names the first card.
        {"between checks and work, card kept", true, "events=0\nat=C_OpenSession:1\n", REFUSED},
        {"between checks and work, card read", false, "events=0\nat=C_OpenSession:1\n", REFUSED},
        // The session opened on the first card goes with it.
        {"between login and signature", true, "events=0\nat=C_SignInit:1\n", NOTHING_SIGNED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardCache::clear();
        ForwardedCard::script(reader(CardKind::Sha256));
        if (c.kept) expectSignedBy(signOnce("first"), before, "first");
        ForwardedCard::script(reader(CardKind::Sha256) + c.at + swap);
        const Outcome swapped = signOnce("swapped");
        if (c.result == NEW_CARD) {
            expectSignedBy(swapped, after, "swapped");
        } else {
            EXPECT_EQ(swapped.code, c.result == REFUSED ? "EM0008" : "");
            EXPECT_EQ(swapped.signature, "");
        }
        // The next request finds the new card whatever happened.
        expectSignedBy(signOnce("next"), after, "next");
    }
}

TEST_F(CardCacheTest, ACardPulledMidRequestFailsAndAReinsertedOneWorks) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    const struct {
        const char* at;    // the call before which the card is pulled
        const char* code;  // "" : the card signs nothing (the service answers EM0015)
    } cases[] = {
        {"C_OpenSession:1", "EM0075"},
        {"C_Login:1", "EM0075"},
        {"C_SignInit:1", ""},
        {"C_Sign:1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ForwardedCard::script(reader(CardKind::Sha256));
        expectSignedBy(signOnce("before"), card, "before");
        ForwardedCard::script(reader(CardKind::Sha256) + "at=" + c.at + "\nthen=card0=\n");
        clearErrors();
        const Outcome pulled = signOnce("pulled");
        EXPECT_EQ(pulled.code, c.code);
        EXPECT_EQ(pulled.signature, "");
        // The next request sees no card at all, and then the card put back.
        EXPECT_EQ(signOnce("none").code, "EM0008");
        ForwardedCard::script(reader(CardKind::Sha256));
        expectSignedBy(signOnce("back"), card, "back");
    }
}

TEST_F(CardCacheTest, KeptCertificatesGoWhenTheReaderHasNoCard) {
    ForwardedCard::script(reader(CardKind::Sha256));
    expectSignedBy(signOnce("kept"), hsm().card(CardKind::Sha256), "kept");
    EXPECT_EQ(CardCache::size(), 1u);

    // Without slot events, the reader reporting no card is what drops them.
    ForwardedCard::script("events=0\nreaders=1\ncard0=\n");
    {
        CardAccess lister(-1);
        ReaderList::ListPtr readers = ReaderList::refresh(lister);
        EXPECT_FALSE(readers->at(0)->hasCard);
    }
    EXPECT_EQ(CardCache::size(), 0u);

    // The same card put back is read again.
    ForwardedCard::script(reader(CardKind::Sha256));
    expectSignedBy(signOnce("read again"), hsm().card(CardKind::Sha256), "read again");
    EXPECT_GT(ForwardedCard::count("C_GetAttributeValue"), 0u);
    EXPECT_EQ(CardCache::size(), 1u);
}

TEST_F(CardCacheTest, ACardRenewedInPlaceIsReadAgainBeforeWhatWasKeptIsUsed) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    CardRenewal renewal(card);
    // The request's card, read the way a request reads it (kept contents
    // when there are some); `use` asks the card about them.
    auto request = [&](const std::function<void(CardKeys&, CardSession&)>& use) {
        CardAccess access(0);
        CardSession session(access, guard);
        ReaderList::ListPtr readers = ReaderList::refresh(access);
        CardKeys impl(readers->at(0), 0, session);
        use(impl, session);
        EXPECT_EQ(X509_cmp(impl.signCert(), renewal.sign().x509()), 0);
        EXPECT_EQ(X509_cmp(impl.keyxCert(), renewal.keyx().x509()), 0);
        // The description is the certificate's too.
        EXPECT_EQ(impl.serialHex(), X509Parser(renewal.sign().x509()).serialHex());
    };
    auto withoutPin = [](CardKeys& impl, CardSession&) { impl.confirm(CardKeys::SIGNATURE_PAIR); };
    const struct {
        const char* what;
        std::function<void(CardKeys&, CardSession&)> use;
        bool publicKeys = true;  // the card keeps public-key objects beside its keys
    } roads[] = {
        {"without the PIN", withoutPin},
        // The certificate objects tell then.
        {"without the PIN, a card without public-key objects", withoutPin, false},
        {"the encipherment pair, without the PIN",
         [](CardKeys& impl, CardSession&) { impl.confirm(CardKeys::ENCIPHERMENT_PAIR); }},
        {"the signature key, with the PIN",
         [](CardKeys& impl, CardSession& session) {
             session.login(PIN);
             EXPECT_TRUE(impl.privateKey(true));
         }},
        {"the encipherment key, with the PIN",
         [](CardKeys& impl, CardSession& session) {
             session.login(PIN);
             EXPECT_TRUE(impl.privateKey(false));
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        ForwardedCard::script(reader(CardKind::Sha256));
        request([](CardKeys&, CardSession&) {});  // kept, whatever the card holds
        ASSERT_EQ(CardCache::size(), 1u);
        renewal.renew(road.publicKeys);
        ForwardedCard::script(reader(CardKind::Sha256));
        request(road.use);
        // What was read again is kept: the next request reads nothing.
        ForwardedCard::script(reader(CardKind::Sha256));
        request(road.use);
        EXPECT_EQ(ForwardedCard::count("C_GetAttributeValue"), 0u);
    }
    // The card's own signature, on a card renewed since it was kept, comes
    // with the certificate that verifies it.
    renewal.renew();
    ForwardedCard::script(reader(CardKind::Sha256));
    expectSignedBy(signOnce("renewed"), renewal.sign(), "renewed");
}

}  // namespace
