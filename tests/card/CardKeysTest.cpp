// The card as a key source, on SoftHSM cards: reading the card, signing and
// verifying, encrypting and decrypting, digests, and the card keys inside
// OpenSSL's CMS.

#include <openssl/cms.h>

#include <algorithm>
#include <set>

#include "card/CardKeys.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"
#include "pki/X509Parser.h"

using namespace cardtest;

namespace {

const std::string PIN = SoftHsmCard::PIN;

// Gives the certificate's DER bytes as a string. With a null pointer to fill, i2d_X509 allocates
// the buffer itself, which is why OPENSSL_free is needed. Its negative length on failure becomes
// 0, so the result is then an empty string.
std::string der(X509* cert) {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(std::max(len, 0)));
    OPENSSL_free(out);
    return text;
}

// Collects the encodings in a set, so two stacks can be compared whatever their order. A null
// stack has the count -1 in OpenSSL and gives an empty set.
std::set<std::string> ders(STACK_OF(X509) * certs) {
    std::set<std::string> out;
    for (int i = 0; i < sk_X509_num(certs); ++i) out.insert(der(sk_X509_value(certs, i)));
    return out;
}

// Plays one request at a time: an access, a card session made from it, and the card keys made from
// that session. They are torn down in the reverse order, while the lister lives for the whole
// test.
class CardKeysTest : public SoftHsmCardTest {
protected:
    void SetUp() override {
        SoftHsmCardTest::SetUp();
        lister = std::make_unique<CardAccess>(-1);
    }
    void TearDown() override {
        // The keys and the session go before the access they were built on.
        endRequest();
        access.reset();
        lister.reset();
    }
    // The request ends: its card keys go, then its card session.
    void endRequest() {
        card.reset();
        session.reset();
    }
    // Opens the card of `kind` as a request would: the reader list is
    // refreshed first, then the access and the card session for the
    // reader's position are made and the card read.
    CardKeys& open(CardKind kind) {
        // Ending the previous request first lets a test open several cards in a row. Otherwise the
        // old access would be replaced while a session made from it still existed.
        endRequest();
        slot = hsm().position(hsm().card(kind), *lister);
        // A non-fatal check, because the ASSERT macros return without a value and this method has
        // to return a reference.
        EXPECT_GE(slot, 0);
        access = std::make_unique<CardAccess>(slot);
        session = std::make_unique<CardSession>(*access, guard);
        card = std::make_unique<CardKeys>(slot, *session);
        return *card;
    }

    std::unique_ptr<CardAccess> lister;  // keeps the module loaded
    std::unique_ptr<CardAccess> access;
    std::unique_ptr<CardSession> session;
    std::unique_ptr<CardKeys> card;
    int slot = -1;
};

// Opens three kinds of card in turn and compares what CardKeys read with the certificates the
// token was made from.
TEST_F(CardKeysTest, ReadsTheCardsCertificates) {
    for (CardKind kind : {CardKind::Sha256, CardKind::NoKeyx, CardKind::UsageOnly}) {
        const CardToken& token = hsm().card(kind);
        SCOPED_TRACE(token.label);
        CardKeys& impl = open(kind);
        // Fatal, because the comparisons below need a certificate to work on.
        ASSERT_NE(impl._signCert, nullptr);
        EXPECT_EQ(X509_cmp(impl.signCert(), token.sign.x509()), 0);
        // A card without an encipherment pair must give null here, not its signature certificate.
        if (token.hasKeyx())
            EXPECT_EQ(X509_cmp(impl.keyxCert(), token.keyx.x509()), 0);
        else
            EXPECT_EQ(impl.keyxCert(), nullptr);
        // The list holds the card's own certificates and the CA's: three entries with an
        // encipherment pair, two without.
        std::set<std::string> expected = {token.sign.der(), hsm().ca().der()};
        if (token.hasKeyx()) expected.insert(token.keyx.der());
        EXPECT_EQ(ders(impl.certList()), expected);
        // X509_STORE_get1_all_certs returns a new stack with its own references, so the caller has
        // to free it, here through the owning pointer.
        ossl::X509StackPtr stored(X509_STORE_get1_all_certs(impl.certStore()));
        EXPECT_EQ(ders(stored.get()), expected);
        // The object describes the signature certificate.
        EXPECT_EQ(impl.subjectRevLine(), X509Parser(token.sign.x509()).subjectRevLine());
        EXPECT_EQ(impl.reader().label, token.label);
        // The read leaves nothing open once the request's session goes.
        endRequest();
        EXPECT_FALSE(CardAccess::processKit().hasSession());
    }
}

TEST_F(CardKeysTest, RefusesPositionsWithoutACard) {
    ReaderList::ListPtr list = ReaderList::refresh(*lister);
    int uninitialised = -1;  // SoftHSM's spare slot: a token without serial number
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i]->hasCard && (*list)[i]->serial.empty()) uninitialised = static_cast<int>(i);
    ASSERT_GE(uninitialised, 0);
    // The first two positions lie just outside the list on either side: with four readers they
    // would be -1 and 4. The third is inside the list and has a token, but one without a serial
    // number, and so gets a different code.
    const struct {
        int slot;
        const char* code;
        const char* message;
    } cases[] = {{-1, "EM0066", "找不到讀卡機設備"},
                 {static_cast<int>(list->size()), "EM0066", "找不到讀卡機設備"},
                 {uninitialised, "EM0008", "不支援此種憑證"}};
    for (const auto& c : cases) {
        // Cleared in each round, so the comparison below proves that the refusal recorded exactly
        // one message.
        clearErrors();
        // The refusal comes out of the CardKeys constructor, so both objects are built inside the
        // lambda. The session is destroyed as the exception leaves it.
        EXPECT_EQ(thrownCode([&] {
                      CardSession request(*lister, guard);
                      CardKeys impl(c.slot, request);
                  }),
                  c.code)
            << c.slot;
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{c.message});
    }
}

// Signs with one SHA-256 and one SHA-1 card while asking for the certificate's own hash, then
// verifies through the card session and again while another session holds the card.
TEST_F(CardKeysTest, SignsWithTheCertificatesHashAndVerifiesInBothBranches) {
    const struct {
        CardKind kind;
        const EVP_MD* md;
    } cases[] = {{CardKind::Sha256, EVP_sha256()}, {CardKind::Sha1, EVP_sha1()}};
    for (const auto& c : cases) {
        const CardToken& token = hsm().card(c.kind);
        SCOPED_TRACE(token.label);
        CardKeys& impl = open(c.kind);
        const std::string data = "簽章測試 data for " + token.label;
        // The prefix shows that sign appends to its output instead of replacing it. The returned
        // length counts only the new bytes, so it is 256 although the string ends up 261 long.
        std::string out = "kept:";
        const int length = impl.sign(data, out, PIN, CardKit::Hash::CERTIFICATES_OWN);
        ASSERT_EQ(length, 256);
        ASSERT_EQ(out.substr(0, 5), "kept:");
        const std::string signature = out.substr(5);
        // The signature contains nothing random, so the card and the host key must give identical
        // bytes for the same data and hash.
        EXPECT_EQ(signature, hostSign(token.sign.pkey(), c.md, data));

        std::string changed = data;
        // Flips one bit of the last byte, so the length stays the same and only the content
        // differs.
        changed.back() ^= 0x01;
        // Card branch: the check runs in the request's card session.
        EXPECT_TRUE(impl.verify(data, signature, nullptr, CardKit::Hash::CERTIFICATES_OWN));
        EXPECT_FALSE(impl.verify(changed, signature, nullptr, CardKit::Hash::CERTIFICATES_OWN));
        // Host branch: the card's session is taken by another object.
        session->close();
        {
            CardAccess holderAccess(slot, impl.reader().slotId);
            CardSession holder(holderAccess, guard);
            ASSERT_EQ(holder.open(), 0u);
            EXPECT_TRUE(impl.verify(data, signature, impl.signCert(), CardKit::Hash::CERTIFICATES_OWN));
            EXPECT_FALSE(impl.verify(changed, signature, impl.signCert(), CardKit::Hash::CERTIFICATES_OWN));
        }
        // Another certificate's key does not verify the card's signature.
        EXPECT_FALSE(impl.verify(data, signature, hsm().ca().x509(), CardKit::Hash::CERTIFICATES_OWN));
        card.reset();
    }
}

// A hash can be chosen by kit code or by NID, and the two number ranges overlap. Each accepted
// choice must match the host signature made with the listed digest. A refused one returns 0 and
// writes nothing.
TEST_F(CardKeysTest, SignatureHashFollowsTheAlgorithmCode) {
    const CardToken& token = hsm().card(CardKind::Sha256);
    CardKeys& impl = open(CardKind::Sha256);
    const std::string data = "algorithm codes";
    // The same hash can be accepted in one form and refused in the other: the kit's SHA512 code
    // signs, while the NID of sha512WithRSAEncryption does not.
    const struct {
        CardKeys::HashChoice algo;
        const EVP_MD* md;  // null: the card does not sign
    } cases[] = {{CardKeys::HashChoice::ofNid(NID_sha1WithRSAEncryption), EVP_sha1()},
                 {CardKeys::HashChoice::ofNid(NID_sha256WithRSAEncryption), EVP_sha256()},
                 {CardKit::Hash::SHA512, EVP_sha512()},
                 {CardKit::Hash::MD5, EVP_md5()},
                 // The same number as a kit code and as an NID: SHA-384 and sha1WithRSAEncryption.
                 {CardKit::Hash::SHA384, EVP_sha384()},
                 {CardKeys::HashChoice::ofNid(static_cast<int>(CardKit::Hash::SHA384)), EVP_sha1()},
                 {CardKeys::HashChoice::ofNid(NID_sha512WithRSAEncryption), nullptr},
                 {CardKeys::HashChoice::ofNid(12345), nullptr},
                 {static_cast<CardKit::Hash>(12345), nullptr}};
    for (const auto& c : cases) {
        // The trace shows the code and the NID separately, with 0 for a choice without an NID,
        // because the number alone would not tell two cases apart.
        SCOPED_TRACE(std::to_string(static_cast<long>(c.algo.code)) + " nid " +
                     std::to_string(c.algo.nid.value_or(0)));
        std::string out;
        const int length = impl.sign(data, out, PIN, c.algo);
        if (c.md) {
            EXPECT_EQ(out, hostSign(token.sign.pkey(), c.md, data));
            EXPECT_TRUE(impl.verify(data, out, nullptr, c.algo));
        } else {
            // An unsupported choice is reported by the length 0 and not by an exception, so
            // callers have to look at the return value.
            EXPECT_EQ(length, 0);
            EXPECT_EQ(out, "");
        }
    }
}

// A wrong PIN and a PIN that is too short each raise their own code, through sign and through
// decrypt. Neither may leave output or an open session behind.
TEST_F(CardKeysTest, PinFailuresOnTheCard) {
    CardKeys& impl = open(CardKind::Sha256);
    std::string out;
    clearErrors();
    EXPECT_EQ(thrownCode([&] { impl.sign("x", out, "654321", CardKit::Hash::CERTIFICATES_OWN); }), "EM0006");
    // The data has the length of a real cipher block, so the two-character PIN is what gets
    // refused.
    EXPECT_EQ(thrownCode([&] { impl.decrypt(std::string(256, 'x'), out, "12"); }), "EM0078");
    EXPECT_EQ(out, "");
    EXPECT_FALSE(CardAccess::processKit().hasSession());
    // The card is usable at once with the right PIN.
    EXPECT_EQ(impl.sign("x", out, PIN, CardKit::Hash::CERTIFICATES_OWN), 256);
}

// Encrypts with the public key in the host, decrypts on the card and expects the data back. Then
// it tries data that is too long and cipher text the card's key cannot open.
TEST_F(CardKeysTest, EncryptsInTheHostAndDecryptsOnTheCard) {
    CardKeys& impl = open(CardKind::Sha256);
    // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, so 245 is the longest
    // text that fits.
    for (size_t size : {size_t(1), size_t(32), size_t(245)}) {
        // The fill letter depends on the size: 1 gives B, 32 gives G (32 % 26 = 6) and 245 gives L
        // (245 % 26 = 11).
        const std::string data(size, static_cast<char>('A' + size % 26));
        // A null key makes encrypt take the key from the card's encipherment certificate. Both
        // ways must give something the card can open.
        for (bool cardCertificatePath : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (cardCertificatePath ? " card certificate" : " given key"));
            std::string cipher;
            const int length =
                impl.encrypt(data, cipher, cardCertificatePath ? nullptr : impl.getKeyxPublicKey());
            // The cipher text is as long as the key, 256 bytes, whatever the size of the data.
            ASSERT_EQ(length, 256);
            std::string plain = "kept:";
            EXPECT_EQ(impl.decrypt(cipher, plain, PIN), static_cast<int>(size));
            EXPECT_EQ(plain, "kept:" + data);
        }
    }
    // One byte over the limit of 245.
    const std::string tooLong(246, 'x');
    std::string cipher;
    clearErrors();
    EXPECT_EQ(thrownCode([&] { impl.encrypt(tooLong, cipher, impl.getKeyxPublicKey()); }), "EM0071");
    // Checked before the second failing call, so the list holds the message of the first one
    // alone.
    EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{"進行資料加密, 過程錯誤"});
    EXPECT_EQ(thrownCode([&] { impl.encrypt(tooLong, cipher, nullptr); }), "EM0071");
    // Neither failed call may leave bytes in the output.
    EXPECT_EQ(cipher, "");

    // Data the encipherment key did not encrypt: nothing comes out.
    impl.encrypt("for the signature key", cipher, impl.getSignPublicKey());
    // Three kinds of foreign input: a block made for another key, 256 arbitrary bytes, and text
    // that is shorter than a block.
    for (const std::string& foreign : {cipher, std::string(256, '\x5a'), std::string("short")}) {
        std::string plain;
        // Not a failure of the request (the service reports it): a console line only.
        testing::internal::CaptureStdout();
        EXPECT_EQ(impl.decrypt(foreign, plain, PIN), 0);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(plain, "");
        // Searches for the line instead of comparing the whole output, so other console text
        // around it does not matter.
        EXPECT_NE(console.find("\n資料解密錯誤, MOICA=0\n"), std::string::npos) << console;
    }
    endRequest();
    EXPECT_FALSE(CardAccess::processKit().hasSession());
}

// Without an encipherment pair the two directions fail differently: encrypt raises a code and
// records a message, while decrypt returns 0 and only prints.
TEST_F(CardKeysTest, CardWithoutEnciphermentPair) {
    CardKeys& impl = open(CardKind::NoKeyx);
    EXPECT_EQ(impl.getKeyxPublicKey(), nullptr);
    std::string out;
    clearErrors();
    // The null key asks for the card's own encipherment certificate, which this card does not
    // have.
    EXPECT_EQ(thrownCode([&] { impl.encrypt("data", out, nullptr); }), "EM0077");
    EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{"進行資料加密, 但無有效金鑰"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(impl.decrypt(std::string(256, 'x'), out, PIN), 0);
    const std::string console = testing::internal::GetCapturedStdout();
    // Two lines are expected in this order: the key could not be read, and so the decryption
    // failed. Foreign data on a card with the key prints only the second, with another number.
    EXPECT_NE(console.find("\n讀取解密KEY錯誤\n資料解密錯誤, MOICA=ffffffff\n"), std::string::npos)
        << console;
    EXPECT_EQ(out, "");
    endRequest();
    EXPECT_FALSE(CardAccess::processKit().hasSession());
}

// Checks which hash digest picks for each choice. An unknown number falls back to SHA-256 even on
// the SHA-1 card, whereas sign refuses an unknown one.
TEST_F(CardKeysTest, DigestFollowsTheHashTable) {
    using Hash = CardKit::Hash;
    using Choice = CardKeys::HashChoice;
    const struct {
        CardKind kind;
        Choice algo;
        const char* name;
    } cases[] = {
        {CardKind::Sha1, Hash::CERTIFICATES_OWN, "SHA1"},
        {CardKind::Sha256, Hash::CERTIFICATES_OWN, "SHA256"},
        {CardKind::Sha256, Hash::MD5, "MD5"},
        {CardKind::Sha256, Hash::SHA1, "SHA1"},
        {CardKind::Sha256, Choice::ofNid(NID_sha1WithRSAEncryption), "SHA1"},
        // 65 as the kit's code is another hash than 65 as an NID.
        {CardKind::Sha256, Hash::SHA384, "SHA384"},
        {CardKind::Sha256, Hash::SHA224, "SHA224"},
        {CardKind::Sha256, Hash::SHA512, "SHA512"},
        {CardKind::Sha1, Hash::SHA256, "SHA256"},
        {CardKind::Sha1, Choice::ofNid(999), "SHA256"},
        {CardKind::Sha1, static_cast<Hash>(999), "SHA256"},
    };
    const std::string data = "digest me";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + "/" +
                     std::to_string(static_cast<long>(c.algo.code)) + " nid " +
                     std::to_string(c.algo.nid.value_or(0)));
        CardKeys& impl = open(c.kind);
        // A choice with this code uses its NID if it has one, else the signature NID of the card's
        // certificate. Choices made with any other kit code skip this check.
        if (c.algo.code == Hash::CERTIFICATES_OWN) {
            const int nid = c.algo.nid ? *c.algo.nid : X509_get_signature_nid(impl.signCert());
            EXPECT_EQ(CardKeys::hashNameOfNid(nid), c.name);
        }
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int expectedLength = 0;
        // The expected value comes from OpenSSL by the digest's name, so its length follows the
        // hash: 20 bytes for SHA1, 48 for SHA384.
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &expectedLength,
                             EVP_get_digestbyname(c.name), nullptr),
                  1);
        std::string out = "kept:";
        // The result counts the digest alone, without the five bytes of the prefix that were
        // already in the output.
        EXPECT_EQ(impl.digest(data, out, c.algo), static_cast<int>(expectedLength));
        EXPECT_EQ(out, "kept:" + std::string(reinterpret_cast<char*>(expected), expectedLength));
        card.reset();
    }
}

// Hands the card's keys to OpenSSL as ordinary EVP_PKEY objects, signs and opens CMS messages with
// them, and then shows that the signing key stops working once the card session is closed.
TEST_F(CardKeysTest, CardKeysSignAndOpenCmsInsideOpenSsl) {
    const CardToken& token = hsm().card(CardKind::Sha256);
    CardKeys& impl = open(CardKind::Sha256);
    const std::string data = "CMS with a key that stays on the card";

    // The request's one login keeps the card session open around both keys.
    session->login(PIN);
    ossl::PkeyPtr signer = impl.getSignerPrivateKey(PIN);
    EXPECT_TRUE(CardAccess::processKit().hasSession());
    ossl::PkeyPtr cipher = impl.getCipherPrivateKey(PIN);
    ASSERT_TRUE(signer && cipher);
    EXPECT_TRUE(session->loggedIn());
    // EVP_PKEY_eq compares the public parts, so it can match the host's key although the private
    // half stays on the card.
    EXPECT_EQ(EVP_PKEY_eq(signer.get(), token.sign.pkey()), 1);

    // The BIO reads straight from the string without copying it, so the data must outlive it.
    ossl::BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // CMS_BINARY keeps the content as it is. Without it OpenSSL would translate line endings as
    // for MIME text.
    ossl::CmsPtr signedData(CMS_sign(impl.signCert(), signer.get(), nullptr, in.get(), CMS_BINARY));
    ASSERT_TRUE(signedData);
    // Only the CA is trusted. The signer's certificate comes from the message itself, where
    // CMS_sign puts it, and must chain up to that CA.
    ossl::StorePtr trust(X509_STORE_new());
    X509_STORE_add_cert(trust.get(), hsm().ca().x509());
    ossl::BioPtr content(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_verify(signedData.get(), nullptr, trust.get(), nullptr, content.get(), CMS_BINARY), 1);
    char* bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out while the BIO still
    // exists.
    long size = BIO_get_mem_data(content.get(), &bytes);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(size)), data);

    // Digest-signing gives what the host key gives.
    EXPECT_EQ(hostSign(signer.get(), EVP_sha256(), data), hostSign(token.sign.pkey(), EVP_sha256(), data));

    ossl::X509StackPtr recipients(sk_X509_new_null());
    // The stack takes over what is pushed, so it is given a reference of its own and the card
    // object keeps its certificate.
    sk_X509_push(recipients.get(), ossl::share(impl.keyxCert()).release());
    ossl::BioPtr plainIn(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // The content is encrypted with a fresh AES key, and only that key is encrypted to the
    // recipient's RSA key. The card therefore has one short block to decrypt, however long the
    // content is.
    ossl::CmsPtr envelope(CMS_encrypt(recipients.get(), plainIn.get(), EVP_aes_256_cbc(), CMS_BINARY));
    ASSERT_TRUE(envelope);
    ossl::BioPtr opened(BIO_new(BIO_s_mem()));
    // The certificate lets OpenSSL pick the recipient entry that belongs to this key.
    ASSERT_EQ(CMS_decrypt(envelope.get(), cipher.get(), impl.keyxCert(), nullptr, opened.get(), CMS_BINARY),
              1);
    size = BIO_get_mem_data(opened.get(), &bytes);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(size)), data);

    session->close();
    EXPECT_FALSE(CardAccess::processKit().hasSession());
    // The private half was never in the host: without the card session the
    // key cannot sign.
    ossl::BioPtr again(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // The result goes into an owning pointer, so a message would be freed even if signing did
    // succeed and the check failed.
    EXPECT_FALSE(ossl::CmsPtr(CMS_sign(impl.signCert(), signer.get(), nullptr, again.get(), CMS_BINARY)));
    // The expected failure leaves entries in the thread's OpenSSL error queue, where a later check
    // could take them for its own.
    ERR_clear_error();
}

}  // namespace
