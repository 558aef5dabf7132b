// "/ws/KX_P7Sign", "/ws/KX_P7Verify", "/ws/KX_Envelope" and "/ws/KX_DeEnvelope"
// through the dispatch (one test over the real WebSocket), with key files and with the SoftHSM card.
// Texts the services write are taken apart here and their signatures checked with the openssl command; texts
// the services read are made here.

#include <gtest/gtest.h>

#include <memory>

#include "formats/KXFormatter.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::failedWith;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

// Merged with a service's own fields through with(), this picks key files as the key source: type
// "0", the user's name as slot and the file password as pin.
Fields user(const testpki::KeyStoreUser& u) { return {{"type", "0"}, {"slot", u.name}, {"pin", u.password}}; }

// The card counterpart of user(): type "2", with the slot looked up by kind on each call, so no
// test fixes a slot number.
Fields card(World& w, CardKind kind) {
    return {{"type", "2"}, {"slot", w.slotOf(kind)}, {"pin", svctest::CARD_PIN}};
}

// Builds a signed-data text straight from the formatter, past the service's checks. That lets a
// test pair parts that do not belong together, such as changed data with an old signature, or pass
// null for a certificate that the text should lack.
std::string signedText(X509* signCert, X509* cryptCert, const std::string& data,
                       const std::string& signature) {
    std::string text;
    KXFormatter::toKXSign(signCert, cryptCert, data, signature, text);
    return text;
}

// As signedText(), but enciphered for the receiver. The signature passed in is one made over the
// plain data, so the same signature can serve both kinds of text.
std::string envelopeText(X509* signCert, X509* receiver, const std::string& data,
                         const std::string& signature) {
    std::string text;
    KXFormatter::toKXEnvelope(signCert, receiver, data, signature, text);
    return text;
}

// Who signs in a round trip, and with which certificates.
struct Source {
    std::string what;
    Fields fields;
    // Both certificate pointers are borrowed from the World's users and cards; a Source frees
    // neither.
    X509* signCert;
    X509* cryptCert;  // the encipherment certificate that signed-data carries
    // The digest name for the openssl check; it must match the algorithm the source signs with, so
    // only the SHA-1 card has "sha1".
    const char* digest;
};

// Gives two key-file users and two cards. Bob has a single file, so his one certificate is
// expected both as signer and as encipherment certificate, while the other three sources have a
// separate one for each role.
std::vector<Source> sources(World& w) {
    const cardtest::CardToken& sha256 = w.card(CardKind::Sha256);
    const cardtest::CardToken& sha1 = w.card(CardKind::Sha1);
    return {
        {"key files Auth_ and Conf_", user(w.alice()), w.alice().auth.x509(), w.alice().conf.x509(),
         "sha256"},
        {"one key file", user(w.bob()), w.bob().auth.x509(), w.bob().auth.x509(), "sha256"},
        {"card, sha256WithRSAEncryption", card(w, CardKind::Sha256), sha256.sign.x509(), sha256.keyx.x509(),
         "sha256"},
        {"card, sha1WithRSAEncryption", card(w, CardKind::Sha1), sha1.sign.x509(), sha1.keyx.x509(), "sha1"},
    };
}

}  // namespace

// Each source signs, and the text is then judged in three ways: taken apart by the formatter,
// checked by openssl, and sent back to the verify service. A last request with altered data shows
// that the verification can also say no.
TEST(KXServices, SignedDataRoundTripsForEveryKeySource) {
    World& w = World::get();
    w.useSoftHsm();
    // Multi-byte characters, a slash and quotation marks have to survive both the JSON and the KX
    // text. The final '7' matters too, since the tampering step below replaces it.
    const std::string data = "付款 1000 元 / \"order\" #7";
    for (const Source& s : sources(w)) {
        SCOPED_TRACE(s.what);
        // This test goes through ask(), the others in this suite through call(). The trailing
        // underscore is needed because "signed" is a C++ keyword.
        Answer signed_ = svctest::ask("/ws/KX_P7Sign", with(s.fields, {{"data", data}}));
        // These are assertions because everything below needs a real signature text. A failure
        // ends the whole test, so the remaining sources are not tried.
        ASSERT_TRUE(signed_.wellFormed) << signed_;
        ASSERT_TRUE(signed_.success) << signed_;
        EXPECT_EQ(signed_.str("func"), "KX_P7Sign");
        EXPECT_EQ(signed_.str("signer"), svctest::reversedSubject(s.signCert)) << signed_;

        const std::string text = signed_.str("signature");
        // The certificates read back are new objects, so they are compared by their DER bytes and
        // not by pointer.
        const KXContent read = KXFormatter::readSigned(text);
        EXPECT_EQ(read.data, data);
        EXPECT_EQ(svctest::derOf(read.signCert.get()), svctest::derOf(s.signCert));
        EXPECT_EQ(svctest::derOf(read.cryptCert.get()), svctest::derOf(s.cryptCert));
        // A check from outside the program: if signing and verifying shared the same mistake, the
        // round trip alone would still pass.
        EXPECT_TRUE(svctest::opensslVerifies(s.signCert, s.digest, data, read.signature));

        // The verifier uses the same source that signed, so for a card the chain can be built from
        // the CA that card holds. The next test covers signer and verifier with different sources.
        Answer verified = svctest::ask("/ws/KX_P7Verify", with(s.fields, {{"sign", text}}));
        ASSERT_TRUE(verified.wellFormed) << verified;
        EXPECT_TRUE(verified.success) << verified;
        EXPECT_EQ(verified.str("func"), "KX_P7Verify");
        EXPECT_EQ(verified.str("verifyResult"), "true") << verified;
        // The verify answer names the signer under "singer", whereas the sign answer above uses
        // "signer". The two keys are distinct and both are checked as spelled.
        EXPECT_EQ(verified.str("singer"), svctest::reversedSubject(s.signCert)) << verified;
        EXPECT_EQ(verified.str("data"), data) << verified;

        // The same text with one byte of its data changed.
        std::string changed = data;
        // '7' becomes '8': one ASCII byte differs, the length stays the same and the text is still
        // valid UTF-8, so nothing but the signature can object.
        changed.back() = '8';
        // Certificates and signature are taken over unchanged from the text that just verified,
        // which leaves the data as the only possible reason for the refusal.
        Answer tampered = svctest::ask(
            "/ws/KX_P7Verify",
            with(s.fields,
                 {{"sign", signedText(read.signCert.get(), read.cryptCert.get(), changed, read.signature)}}));
        EXPECT_TRUE(failedWith(tampered, "EM0005", "驗章失敗"));
        // The signer is still named after a failed signature check, but neither a result nor the
        // unverified data may come back.
        EXPECT_EQ(tampered.str("singer"), svctest::reversedSubject(s.signCert)) << tampered;
        EXPECT_FALSE(tampered.has("verifyResult")) << tampered;
        EXPECT_FALSE(tampered.has("data")) << tampered;
    }
}

// One signature is verified three times, and only the set of trusted CAs changes: another card's,
// the partner file's without the card's CA, and the partner file's with it.
TEST(KXServices, ACardSignatureChainsToTheCardsCaOnACardAndToThePartnerFileWithKeyFiles) {
    World& w = World::get();
    const Fields sha256Card = card(w, CardKind::Sha256);
    Answer signed_ = call("/ws/KX_P7Sign", with(sha256Card, {{"data", "signed on the card"}}));
    ASSERT_TRUE(signed_.success) << signed_;
    // Holds only the text, so that each request below can add a different key source to it.
    const Fields verify = {{"sign", signed_.str("signature")}};

    // The card's CA is not in the partner file, but a card holds it.
    EXPECT_TRUE(call("/ws/KX_P7Verify", with(card(w, CardKind::Sha1), verify)).success);
    // With key files the partner file supplies the trusted CAs. The signature itself is good, as
    // the card request above shows, so the answer is about the chain.
    EXPECT_TRUE(failedWith(call("/ws/KX_P7Verify", with(user(w.alice()), verify)), "EM0016",
                           "Verify Cert. Chain Fail:"));
    {
        // The added partner lives as long as this block, which keeps the extra trust to the one
        // request that needs it.
        svctest::ExtraPartners trusted(w, {&w.hsm().ca()});
        Answer a = call("/ws/KX_P7Verify", with(user(w.alice()), verify));
        EXPECT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("data"), "signed on the card") << a;
    }
}

// Each case seals with one key source and opens with another, or with the same one. Senders sign
// with their signing key, while receivers need the private key of the encipherment certificate the
// envelope was made for.
TEST(KXServices, EnvelopesRoundTripBetweenKeyFilesAndTheCard) {
    World& w = World::get();
    w.useSoftHsm();
    const cardtest::CardToken& token = w.card(CardKind::Sha256);
    const testpki::KeyStoreUser& alice = w.alice();
    // Both receivers become partners; the card's CA is trusted so that its
    // signatures chain for the key files.
    svctest::ExtraPartners partners(w, {&alice.conf, &token.keyx, &w.hsm().ca()});
    // senderCert is the signing certificate and receiverCert the encipherment certificate.
    // receiverShown differs from receiverCert only for the card, where the opened answer shows the
    // subject of the signing certificate.
    const struct {
        const char* what;
        Fields sender;
        X509* senderCert;
        X509* receiverCert;
        Fields receiver;
        X509* receiverShown;  // the certificate whose subject "receiver" shows
    } cases[] = {
        {"key files to the card", user(alice), alice.auth.x509(), token.keyx.x509(),
         card(w, CardKind::Sha256), token.sign.x509()},
        {"card to key files", card(w, CardKind::Sha256), token.sign.x509(), alice.conf.x509(), user(alice),
         alice.conf.x509()},
        {"key files to themselves", user(alice), alice.auth.x509(), alice.conf.x509(), user(alice),
         alice.conf.x509()},
    };
    const std::string data = "封套內容 envelope / 42";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Despite its name, "remoteDn" carries the hexadecimal serial number of the partner's
        // certificate. The service finds the receiver by it, which is why both receivers had to
        // become partners first.
        Answer sealed =
            call("/ws/KX_Envelope",
                 with(c.sender, {{"data", data}, {"remoteDn", svctest::serialHex(c.receiverCert)}}));
        ASSERT_TRUE(sealed.wellFormed) << sealed;
        ASSERT_TRUE(sealed.success) << sealed;
        EXPECT_EQ(sealed.str("func"), "KX_Envelope");
        EXPECT_EQ(sealed.str("sender"), svctest::reversedSubject(c.senderCert)) << sealed;
        // Sealing reports the encipherment certificate that was picked through the serial number,
        // unlike the opening answer, which is compared with receiverShown.
        EXPECT_EQ(sealed.str("receiver"), svctest::reversedSubject(c.receiverCert)) << sealed;

        // The text comes out under "signature" and goes in under "sign", as it does for
        // signed-data.
        Answer opened = call("/ws/KX_DeEnvelope", with(c.receiver, {{"sign", sealed.str("signature")}}));
        ASSERT_TRUE(opened.wellFormed) << opened;
        EXPECT_TRUE(opened.success) << opened;
        EXPECT_EQ(opened.str("func"), "KX_DeEnvelope");
        EXPECT_EQ(opened.str("verifyResult"), "true") << opened;
        EXPECT_EQ(opened.str("data"), data) << opened;
        // An opened envelope names its signer twice, as "singer" and as "sender", and both must
        // give the same subject.
        EXPECT_EQ(opened.str("singer"), svctest::reversedSubject(c.senderCert)) << opened;
        EXPECT_EQ(opened.str("sender"), svctest::reversedSubject(c.senderCert)) << opened;
        EXPECT_EQ(opened.str("receiver"), svctest::reversedSubject(c.receiverShown)) << opened;
    }
}

// Opens the service's envelope with nothing but the partner's private key, so the result does not
// depend on how the opening service behaves.
TEST(KXServices, AnEnvelopeForAPartnerOpensWithThePartnersKeyAlone) {
    World& w = World::get();
    const testpki::TestCert& partner = w.store().partnerConf;
    const std::string data = "for the partner only";
    Answer sealed =
        call("/ws/KX_Envelope",
             with(user(w.alice()), {{"data", data}, {"remoteDn", svctest::serialHex(partner.x509())}}));
    ASSERT_TRUE(sealed.success) << sealed;
    const KXContent opened = KXFormatter::openEnvelope(sealed.str("signature"), partner.pkey());
    EXPECT_EQ(opened.data, data);
    EXPECT_EQ(svctest::derOf(opened.signCert.get()), svctest::derOf(w.alice().auth.x509()));
    // In an envelope this second certificate is the receiver's, whereas in signed-data it is the
    // signer's own encipherment certificate.
    EXPECT_EQ(svctest::derOf(opened.cryptCert.get()), svctest::derOf(partner.x509()));
    // The signature inside covers the plain data, so it can be checked only after the envelope has
    // been opened.
    EXPECT_TRUE(svctest::opensslVerifies(w.alice().auth.x509(), "sha256", data, opened.signature));

    // Not addressed to alice: her own key does not unwrap it.
    Answer wrong = call("/ws/KX_DeEnvelope", with(user(w.alice()), {{"sign", sealed.str("signature")}}));
    // Alice does have an encipherment key, so the failure comes from deciphering and not from a
    // missing certificate, which would answer EM0089 as it does for a user with one file.
    EXPECT_TRUE(failedWith(wrong, "EM0076", "解密失敗"));
    EXPECT_FALSE(wrong.has("data")) << wrong;
}

// The data is signed as raw bytes but answered as UTF-8 text, and both reading services must
// convert it in the same way.
TEST(KXServices, ReadDataReachesThePageAsUtf8) {
    World& w = World::get();
    const testpki::KeyStoreUser& alice = w.alice();
    // In the CP950 row the bytes A4 A4 give the first character and A4 E5 the second. The space
    // after \xE5 must stay: a hex escape takes in every hex digit that follows, so the C of
    // "CP950" would otherwise become part of it.
    const struct {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"UTF-8 stays as it is", "中文 UTF-8", "中文 UTF-8"},
        {"CP950 is converted", "\xA4\xA4\xA4\xE5 CP950", "中文 CP950"},
        {"ASCII", "plain ascii", "plain ascii"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Signs the unconverted bytes. The CP950 row can verify only if the services check the
        // signature before they convert the data, since the converted text has other bytes.
        const std::string signature = svctest::hostSign(alice.auth.pkey(), EVP_sha256(), c.bytes);
        // No encipherment certificate is given, and verification succeeds without one.
        Answer verified =
            call("/ws/KX_P7Verify",
                 with(user(alice), {{"sign", signedText(alice.auth.x509(), nullptr, c.bytes, signature)}}));
        EXPECT_TRUE(verified.success) << verified;
        EXPECT_EQ(verified.str("data"), c.expected) << verified;

        // The envelope is addressed to alice's own encipherment certificate, so the user who
        // signed can also open it.
        Answer opened =
            call("/ws/KX_DeEnvelope",
                 with(user(alice),
                      {{"sign", envelopeText(alice.auth.x509(), alice.conf.x509(), c.bytes, signature)}}));
        EXPECT_TRUE(opened.success) << opened;
        EXPECT_EQ(opened.str("data"), c.expected) << opened;
    }
}

// A table of refusals across the four services. Where a row has more than one thing wrong, its
// code also fixes the order of the checks, so moving a check inside a service can break rows that
// seem unrelated to it.
TEST(KXServices, FailuresAnswerWithTheirCodes) {
    World& w = World::get();
    w.useSoftHsm();
    const testpki::KeyStoreUser& alice = w.alice();
    const std::string data = "data";
    // Both signatures are genuine and cover the same data. partnerSig becomes a wrong one only
    // when it is placed beside alice's certificate.
    const std::string aliceSig = svctest::hostSign(alice.auth.pkey(), EVP_sha256(), data);
    const std::string partnerSig = svctest::hostSign(w.store().partnerAuth.pkey(), EVP_sha256(), data);
    // Alice could open this envelope. The rows that send it therefore fail because of the key
    // source that tries, not because of the text.
    const std::string toAlice = envelopeText(alice.auth.x509(), alice.conf.x509(), data, aliceSig);
    // A partner that may receive, so the envelope rows using it get as far as the signer's own
    // certificate and fail there.
    const std::string conf = svctest::serialHex(w.store().partnerConf.x509());
    const struct {
        const char* what;
        const char* path;
        // The rows with "x" as text hold no signed-data either. That they answer with EM0006 or
        // EM0008, and not with the EM0010 of an unreadable text, shows that the key source is
        // opened before the text is taken apart.
        Fields fields;
        const char* code;  // or codes, one of which it must be: "EM0072|EM0073"
        // Null in the rows that settle the code but leave the message open.
        const char* message;
        const char* singer;  // "singer" of the answer, or null when it has none
    } cases[] = {
        {"verify: no text", "/ws/KX_P7Verify", with(user(alice), {{"sign", ""}}), "EM0009", "簽章值為空",
         nullptr},
        // The text is checked before the key source is opened: a wrong password does not matter yet.
        {"verify: no text, wrong password",
         "/ws/KX_P7Verify",
         {{"type", "0"}, {"slot", alice.name}, {"pin", "wrong"}},
         "EM0009",
         "簽章值為空",
         nullptr},
        {"verify: wrong password",
         "/ws/KX_P7Verify",
         {{"type", "0"}, {"slot", alice.name}, {"pin", "wrong"}, {"sign", "x"}},
         "EM0006",
         nullptr,
         nullptr},
        {"verify: type 1",
         "/ws/KX_P7Verify",
         {{"type", "1"}, {"slot", alice.name}, {"pin", "p"}, {"sign", "x"}},
         "EM0008",
         "不支援此種憑證",
         nullptr},
        {"verify: not a signed-data text", "/ws/KX_P7Verify", with(user(alice), {{"sign", "not a KX text"}}),
         "EM0010", "簽章格式解析錯誤", nullptr},
        {"verify: no signer certificate", "/ws/KX_P7Verify",
         with(user(alice), {{"sign", signedText(nullptr, alice.conf.x509(), data, aliceSig)}}), "EM0079",
         "無法解析簽章者憑證", nullptr},
        {"verify: signer may not sign", "/ws/KX_P7Verify",
         with(user(alice), {{"sign", signedText(alice.conf.x509(), nullptr, data, aliceSig)}}), "EM0019",
         "不合法的keyUsage", nullptr},
        {"verify: signer of an untrusted CA", "/ws/KX_P7Verify",
         with(user(alice),
              {{"sign", signedText(w.stray().auth.x509(), nullptr, data,
                                   svctest::hostSign(w.stray().auth.pkey(), EVP_sha256(), data))}}),
         "EM0016", "Verify Cert. Chain Fail:", nullptr},
        {"verify: signature by another key", "/ws/KX_P7Verify",
         with(user(alice), {{"sign", signedText(alice.auth.x509(), nullptr, data, partnerSig)}}), "EM0005",
         "驗章失敗", "alice"},
        {"sign: expired certificate", "/ws/KX_P7Sign", with(user(w.expired()), {{"data", data}}), "EM0011",
         "憑證已過期", nullptr},
        {"sign: untrusted chain", "/ws/KX_P7Sign", with(user(w.stray()), {{"data", data}}), "EM0016",
         "Verify Cert. Chain Fail:", nullptr},
        {"sign: no data", "/ws/KX_P7Sign", with(user(alice), {{"data", ""}}), "EM0060", "傳入資料長度為0",
         nullptr},
        {"envelope: no partner named", "/ws/KX_Envelope", with(user(alice), {{"data", data}}), "EM0083",
         "交易夥伴憑證名稱為空值", nullptr},
        {"envelope: unknown partner", "/ws/KX_Envelope",
         with(user(alice), {{"data", data}, {"remoteDn", "0A0B"}}), "EM0004", "憑證不存在", nullptr},
        {"envelope: partner may not receive", "/ws/KX_Envelope",
         with(user(alice), {{"data", data}, {"remoteDn", svctest::serialHex(w.store().partnerAuth.x509())}}),
         "EM0085", "加密憑證的keyUsage不合法", nullptr},
        {"envelope: signer expired", "/ws/KX_Envelope",
         with(user(w.expired()), {{"data", data}, {"remoteDn", conf}}), "EM0011", "憑證已過期", nullptr},
        {"envelope: untrusted chain", "/ws/KX_Envelope",
         with(user(w.stray()), {{"data", data}, {"remoteDn", conf}}), "EM0016",
         "Verify Cert. Chain Fail:", nullptr},
        {"de-envelope: one key file", "/ws/KX_DeEnvelope", with(user(w.bob()), {{"sign", toAlice}}), "EM0089",
         "加密憑證不存在", nullptr},
        {"de-envelope: not an envelope", "/ws/KX_DeEnvelope", with(user(alice), {{"sign", "not a KX text"}}),
         "EM0010", "簽章格式解析錯誤", nullptr},
        {"de-envelope: signed-data is no envelope", "/ws/KX_DeEnvelope",
         with(user(alice), {{"sign", signedText(alice.auth.x509(), alice.conf.x509(), data, aliceSig)}}),
         "EM0010", "簽章格式解析錯誤", nullptr},
        {"de-envelope: signature by another key", "/ws/KX_DeEnvelope",
         with(user(alice), {{"sign", envelopeText(alice.auth.x509(), alice.conf.x509(), data, partnerSig)}}),
         "EM0005", "驗章失敗", "alice"},
        {"de-envelope: no sender certificate", "/ws/KX_DeEnvelope",
         with(user(alice), {{"sign", envelopeText(nullptr, alice.conf.x509(), data, aliceSig)}}), "EM0079",
         "無法解析簽章者憑證", nullptr},
        {"de-envelope: card without an encipherment key", "/ws/KX_DeEnvelope",
         with(card(w, CardKind::NoKeyx), {{"sign", toAlice}}), "EM0076", nullptr, nullptr},
        {"sign: wrong card PIN",
         "/ws/KX_P7Sign",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", "999999"}, {"data", data}},
         "EM0006",
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call(c.path, c.fields);
        // With "EM0072|EM0073" and an answer of EM0073, the search finds it at position 7 and that
        // single code is then expected. The length test is needed because an empty error is found
        // in any string. An answer that is not listed leaves the whole list as the expected code,
        // which cannot match it.
        const std::string codes = c.code;
        // PIN answers depend on the tries the card has left.
        const std::string code =
            codes.find(a.error) != std::string::npos && a.error.size() == 6 ? a.error : codes;
        EXPECT_TRUE(failedWith(a, code, c.message));
        // Only the two rows with a signature by another key name a signer, since there the
        // certificate was accepted before the signature failed. The name is searched for within
        // the full subject.
        if (c.singer) {
            EXPECT_NE(a.str("singer").find(c.singer), std::string::npos) << a;
        } else {
            EXPECT_FALSE(a.has("singer")) << a;
        }
        // Whatever the reason for the refusal, no result, signature or data may leave with it.
        EXPECT_FALSE(a.has("verifyResult") || a.has("signature") || a.has("data")) << a;
    }
}

// A user with one key file hears so before the partner file is read: a
// damaged partner file does not hide it, while it stops a user with two.
TEST(KXServices, AOneFileUserHearsSoBeforeThePartnerFileIsRead) {
    World& w = World::get();
    // The partner file is shared by the tests and gets overwritten below, so the guard has to be
    // taken while the file is still whole.
    svctest::PartnerFileGuard restore;
    const testpki::KeyStoreUser& alice = w.alice();
    // A sound envelope, made before the damage, so that neither of the two answers can be blamed
    // on the text.
    const std::string toAlice = envelopeText(alice.auth.x509(), alice.conf.x509(), "x",
                                             svctest::hostSign(alice.auth.pkey(), EVP_sha256(), "x"));
    // Replaces the PKCS#12 file with plain text. Bob's answer must be the same as with an intact
    // file, and alice's must report the damage.
    testpki::writeFile(w.store().tpPath(), "not a PKCS#12 file");
    const struct {
        const char* what;
        const testpki::KeyStoreUser& user;
        const char* code;
        const char* message;
    } cases[] = {
        {"one key file", w.bob(), "EM0089", "加密憑證不存在"},
        {"two key files", alice, "EM0043", "憑證金鑰毀損:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/KX_DeEnvelope", with(user(c.user), {{"sign", toAlice}}));
        EXPECT_TRUE(failedWith(a, c.code, c.message));
        EXPECT_FALSE(a.has("data")) << a;
    }
}

// A key file whose key cannot make the signature its certificate asks for
// (an Ed25519 key under a sha256WithRSAEncryption certificate): no signature
// is a failure, and no envelope goes out without one.
TEST(KXServices, NoSignatureIsAFailureNotAnEmptySignature) {
    World& w = World::get();
    // Initialised by a lambda that runs at once and only the first time, so repeating the test in
    // the same process does not add the user again.
    static const testpki::KeyStoreUser& edna = [&w]() -> const testpki::KeyStoreUser& {
        // OpenSSL refuses a separate digest such as SHA-256 with an Ed25519 key, which is what
        // makes the signing fail. The certificate order below gets only a raw pointer, so this
        // owner must live until makeCert() has finished.
        ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        testpki::CertOrder certSpec;
        certSpec.subject = {{"CN", "edna ed25519"}};
        // Issued by the trusted root and with key usages that permit signing, so the request
        // passes the certificate checks and reaches the signing step.
        certSpec.issuer = &w.store().root;
        certSpec.keyUsage = {"digitalSignature", "nonRepudiation", "dataEncipherment"};
        certSpec.key = key.get();
        return w.addSingleFileUser("edna", "edna-pass", testpki::makeCert(certSpec), w.store().root);
    }();
    EXPECT_TRUE(failedWith(call("/ws/KX_P7Sign", with(user(edna), {{"data", "x"}})), "EM0015", "簽章失敗"));
    Answer a = call(
        "/ws/KX_Envelope",
        with(user(edna), {{"data", "x"}, {"remoteDn", svctest::serialHex(w.store().partnerConf.x509())}}));
    // The envelope service reports the missing signature under a code of its own, not the EM0015
    // of the sign service; its text is looked for separately below.
    EXPECT_TRUE(failedWith(a, "EM0088"));
    EXPECT_TRUE(a.mentions("產生數位信封失敗")) << a;
    EXPECT_FALSE(a.has("signature")) << a;
}
