// The card kit over a SoftHSM token: signatures, key and certificate lookup,
// decryption on the card, and the PIN answers of LoginToken.

#include <openssl/sha.h>

#include <cstdlib>

#include "card/CardKit.h"
#include "card/CardTestSupport.h"

using namespace cardtest;

namespace {

// Drives the kit's functions directly on a handle of its own, without the access and session
// classes above them.
class CardKitTest : public SoftHsmCardTest {
protected:
    void SetUp() override {
        SoftHsmCardTest::SetUp();
        ASSERT_EQ(CardKit::InitLibrary(hsm().modulePath(), kit), 0u);
    }
    // The answer is ignored because a test may have logged out already, in which case it is
    // NO_SESSION.
    void TearDown() override { CardKit::LogoutToken(kit); }

    // Finds the slot by the token's label instead of assuming a fixed slot number. The count goes
    // in as the room in the array and comes back as the number of slots filled.
    CK_SLOT_ID slotOf(const CardToken& card) {
        CK_SLOT_ID ids[10];
        unsigned long count = 10;
        EXPECT_EQ(CardKit::GetSlotID(kit, ids, count), 0u);
        for (unsigned long i = 0; i < count; ++i) {
            // A PKCS#11 token label has 32 characters, and one more byte is for the terminator.
            char label[33];
            unsigned long len = sizeof label;
            if (CardKit::GetTokenLabel(kit, ids[i], label, len) == 0 && card.label == label) return ids[i];
        }
        // Records the failure without returning, which the ASSERT macros cannot do in a function
        // with a result.
        ADD_FAILURE() << "no token " << card.label;
        return 0;
    }

    void login(const CardToken& card) {
        unsigned long deviceError = 0;
        const std::string pin = SoftHsmCard::PIN;
        // The PIN goes in by address because a null pointer has its own meaning: a session without
        // login.
        ASSERT_EQ(CardKit::LoginToken(kit, slotOf(card), &pin, deviceError), 0u);
    }

    CardKit::Handle kit;
};

// The pointer leads into the string itself, so it is valid only while that string lives unchanged.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Signs with each hash code of the kit and compares the bytes with a host signature made by the
// named digest, so a code mapped to the wrong hash shows up at once.
TEST_F(CardKitTest, CardSignatureEqualsHostSignatureForEveryHashCode) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    login(card);
    CardKit::KeyPtr key;
    ASSERT_EQ(CardKit::GetSignatureKey(kit, key), 0u);
    const std::string data = "card kit signing test \x01\x02";
    const struct {
        CardKit::Hash code;
        const EVP_MD* md;
    } cases[] = {{CardKit::Hash::MD5, EVP_md5()},       {CardKit::Hash::SHA1, EVP_sha1()},
                 {CardKit::Hash::SHA224, EVP_sha224()}, {CardKit::Hash::SHA256, EVP_sha256()},
                 {CardKit::Hash::SHA384, EVP_sha384()}, {CardKit::Hash::SHA512, EVP_sha512()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<long>(c.code));
        unsigned char sig[1024];
        // The length is the buffer's size on the way in and the signature's size on the way out,
        // so it must be set again for each call.
        unsigned long len = sizeof sig;
        ASSERT_EQ(CardKit::BasicSign(c.code, bytes(data), data.size(), *key, sig, len), 0u);
        const std::string signature(reinterpret_cast<char*>(sig), len);
        EXPECT_EQ(signature, hostSign(card.sign.pkey(), c.md, data));
        EVP_PKEY* pub = X509_get0_pubkey(card.sign.x509());
        EXPECT_EQ(CardKit::BasicVerify(c.code, bytes(data), data.size(), pub, sig, len), 0u);
        std::string changed = data;
        // Flips the lowest bit of the first byte, turning the c into a b; the length stays the
        // same.
        changed[0] ^= 1;
        EXPECT_EQ(CardKit::BasicVerify(c.code, bytes(changed), changed.size(), pub, sig, len),
                  CardKit::SIGNATURE_INVALID);
    }
    // CERTIFICATES_OWN is no code of the kit's; the numbers are none either.
    for (long refused : {-1L, 0L, 7L, 63L, 668L, 1000L}) {
        unsigned char sig[1024];
        unsigned long len = sizeof sig;
        EXPECT_EQ(
            CardKit::BasicSign(static_cast<CardKit::Hash>(refused), bytes(data), data.size(), *key, sig, len),
            CardKit::ALGORITHM_REFUSED)
            << refused;
        // A refusal sets the length from 1024 to 0, so no caller can take the untouched buffer for
        // a signature.
        EXPECT_EQ(len, 0u);
    }
    // Sixteen bytes cannot hold the signature. The kit must say so by its own code instead of
    // writing past the end.
    unsigned char small[16];
    unsigned long len = sizeof small;
    EXPECT_EQ(CardKit::BasicSign(CardKit::Hash::SHA256, bytes(data), data.size(), *key, small, len),
              CardKit::BUFFER_TOO_SMALL);
}

// Looks up certificates and keys on three kinds of card and compares them with the pairs the
// tokens were made from. A missing encipherment pair must be reported, not replaced by the
// signature pair.
TEST_F(CardKitTest, FindsPairsByIdElseByKeyUsage) {
    for (CardKind kind : {CardKind::Sha256, CardKind::UsageOnly, CardKind::NoKeyx}) {
        const CardToken& card = hsm().card(kind);
        SCOPED_TRACE(card.label);
        login(card);
        ossl::X509Ptr sign, keyx;
        ASSERT_EQ(CardKit::GetSignatureCert(kit, sign), 0u);
        EXPECT_EQ(X509_cmp(sign.get(), card.sign.x509()), 0);
        CardKit::KeyPtr signKey, keyxKey;
        ASSERT_EQ(CardKit::GetSignatureKey(kit, signKey), 0u);
        EXPECT_EQ(signKey->id, card.signId);
        // Compares public parts only, which is enough to show that the key belongs to the right
        // pair.
        EXPECT_EQ(EVP_PKEY_eq(signKey->publicKey.get(), card.sign.pkey()), 1);
        if (card.hasKeyx()) {
            ASSERT_EQ(CardKit::GetEnciphermentCert(kit, keyx), 0u);
            EXPECT_EQ(X509_cmp(keyx.get(), card.keyx.x509()), 0);
            ASSERT_EQ(CardKit::GetEnciphermentKey(kit, keyxKey), 0u);
            EXPECT_EQ(EVP_PKEY_eq(keyxKey->publicKey.get(), card.keyx.pkey()), 1);
        } else {
            EXPECT_EQ(CardKit::GetEnciphermentCert(kit, keyx), CardKit::NOT_FOUND);
            // NOT_FOUND leaves the output pointer empty.
            EXPECT_FALSE(keyx);
            EXPECT_EQ(CardKit::GetEnciphermentKey(kit, keyxKey), CardKit::NOT_FOUND);
            EXPECT_FALSE(keyxKey);
        }
        // The handle holds one session at a time, so without this the login on the next card would
        // answer SESSION_EXISTS.
        ASSERT_EQ(CardKit::LogoutToken(kit), 0u);
    }
}

TEST_F(CardKitTest, DecryptsOnTheCardWhatTheHostEncrypted) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    login(card);
    CardKit::KeyPtr key;
    ASSERT_EQ(CardKit::GetEnciphermentKey(kit, key), 0u);
    EVP_PKEY* pub = X509_get0_pubkey(card.keyx.x509());
    // 245 is the most a 256-byte block can take, since PKCS#1 v1.5 padding needs at least 11
    // bytes.
    for (size_t size : {size_t(1), size_t(100), size_t(245)}) {
        const std::string data(size, static_cast<char>('a' + size % 26));
        unsigned char cipher[512];
        unsigned long len = sizeof cipher;
        ASSERT_EQ(
            CardKit::BasicAsymEncrypt(CardKit::ASYM_RSA_PKCS1, bytes(data), data.size(), pub, cipher, len),
            0u);
        std::string plain;
        ASSERT_EQ(CardKit::PrivateDecrypt(*key, cipher, len, plain), 0u) << size;
        EXPECT_EQ(plain, data);
    }
    // One byte more than fits. Only the fact of a failure is checked, not its code.
    const std::string tooLong(246, 'x');
    unsigned char cipher[512];
    unsigned long len = sizeof cipher;
    EXPECT_NE(
        CardKit::BasicAsymEncrypt(CardKit::ASYM_RSA_PKCS1, bytes(tooLong), tooLong.size(), pub, cipher, len),
        0u);
    // Ten bytes would fit, so here the unknown algorithm number alone causes the refusal.
    EXPECT_EQ(CardKit::BasicAsymEncrypt(2, bytes(tooLong), 10, pub, cipher, len), CardKit::ALGORITHM_REFUSED);
}

// Goes through the answers in an order that matters: failed logins first, which must leave no
// session, then one open session, then logout, and last a session without PIN.
TEST_F(CardKitTest, LoginTokenAnswers) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    const CK_SLOT_ID slot = slotOf(card);
    unsigned long deviceError = 0;
    CK_FLAGS pinFlags = 0;
    const std::string wrong = "654321", shortPin = "12", right = SoftHsmCard::PIN;

    // A software token reports a wrong PIN by raising its count-low flag,
    // and passes no status word on.
    EXPECT_EQ(CardKit::LoginToken(kit, slot, &wrong, deviceError, nullptr, &pinFlags),
              CardKit::PIN_INCORRECT);
    EXPECT_EQ(deviceError, 0u);
    EXPECT_EQ(pinFlags, static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW));
    EXPECT_FALSE(kit.hasSession());
    // Shorter than the token's minimum: refused before the card is asked.
    EXPECT_EQ(CardKit::LoginToken(kit, slot, &shortPin, deviceError), CardKit::PIN_LEN_RANGE);
    EXPECT_FALSE(kit.hasSession());

    // The two failures before this must not keep the right PIN from working.
    ASSERT_EQ(CardKit::LoginToken(kit, slot, &right, deviceError), 0u);
    EXPECT_TRUE(kit.hasSession());
    // A second login is refused with or without a PIN, and the session already open stays as it
    // was.
    EXPECT_EQ(CardKit::LoginToken(kit, slot, &right, deviceError), CardKit::SESSION_EXISTS);
    EXPECT_EQ(CardKit::LoginToken(kit, slot, nullptr, deviceError), CardKit::SESSION_EXISTS);
    EXPECT_TRUE(kit.hasSession());
    EXPECT_EQ(CardKit::LogoutToken(kit), 0u);
    EXPECT_FALSE(kit.hasSession());
    EXPECT_EQ(CardKit::LogoutToken(kit), CardKit::NO_SESSION);

    // Without a login the private key is out of reach.
    ASSERT_EQ(CardKit::LoginToken(kit, slot, nullptr, deviceError), 0u);
    CardKit::KeyPtr key;
    EXPECT_NE(CardKit::GetSignatureKey(kit, key), 0u);
    ossl::X509Ptr cert;
    // Certificates can be read without the PIN, unlike the private key, so this works in the same
    // session.
    EXPECT_EQ(CardKit::GetSignatureCert(kit, cert), 0u);
}

// Lets the openssl command check a card signature, so the result does not depend on this program's
// own verify code.
TEST_F(CardKitTest, CardSignatureVerifiesWithTheOpensslCommand) {
    const CardToken& card = hsm().card(CardKind::Sha256);
    login(card);
    CardKit::KeyPtr key;
    ASSERT_EQ(CardKit::GetSignatureKey(kit, key), 0u);
    const std::string data = "verified outside the service";
    unsigned char sig[1024];
    unsigned long len = sizeof sig;
    ASSERT_EQ(CardKit::BasicSign(CardKit::Hash::SHA256, bytes(data), data.size(), *key, sig, len), 0u);

    testpki::TempDir dir("zavcli");
    testpki::writeFile(dir.file("sig.bin"), std::string(reinterpret_cast<char*>(sig), len));
    testpki::writeFile(dir.file("pub.pem"), card.sign.publicKeyPem());
    // Hashes the text here because pkeyutl verifies a digest, not a message. The digest option
    // names the hash that the signature must state.
    auto verifies = [&](const std::string& signedText) {
        unsigned char digest[32];
        SHA256(bytes(signedText), signedText.size(), digest);
        testpki::writeFile(dir.file("digest.bin"),
                           std::string(reinterpret_cast<char*>(digest), sizeof digest));
        const std::string command = "openssl pkeyutl -verify -pubin -inkey " + dir.file("pub.pem") +
                                    " -sigfile " + dir.file("sig.bin") + " -in " + dir.file("digest.bin") +
                                    " -pkeyopt digest:sha256 >/dev/null 2>&1";
        // Zero means that the command ran and accepted the signature. A missing command would give
        // another value too, so the check that expects success is what proves the tool works.
        return std::system(command.c_str()) == 0;
    };
    EXPECT_TRUE(verifies(data));
    // One added character changes the digest, while the key and signature files stay the same.
    EXPECT_FALSE(verifies(data + "."));
}

}  // namespace
