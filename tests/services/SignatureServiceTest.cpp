// "/ws/sign", "/ws/selfVerify", "/ws/verify" and "/ws/digest" over the real
// WebSocket, with key files and with the SoftHSM card; signatures and digests
// are checked with the openssl command.

#include <gtest/gtest.h>

#include <set>

#include "card/CardAccess.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

// A key source as a request names it, with the certificate that signs.
struct Signer {
    // Shown in the trace of a failing case.
    std::string what;
    Fields source;  // "type", "slot", "pin"
    // Borrowed from the world's fixtures; a Signer does not free it.
    X509* cert;
    // The signature is checked with this hash, so a signer with a sha1 certificate must have
    // signed with sha1.
    const char* digest;  // the hash of the certificate's own signature algorithm
    // Only the card's answers to "/ws/sign" are checked for a "certPem".
    bool card;
};

// The order counts: other tests take the first entry as a sha256 key file and the fourth, index 3,
// as the sha256 card. Call useSoftHsm() first, as the card entries name slots of that module.
std::vector<Signer> signers(World& w) {
    // For key files the slot is the user's name and the PIN is the password of the files.
    const auto user = [](const testpki::KeyStoreUser& u, const char* what, const char* digest) {
        return Signer{
            what, {{"type", "0"}, {"slot", u.name}, {"pin", u.password}}, u.auth.x509(), digest, false};
    };
    // For a card the slot comes from slotOf(), and all cards share one PIN.
    const auto card = [&w](CardKind kind, const char* what, const char* digest) {
        return Signer{what,
                      {{"type", "2"}, {"slot", w.slotOf(kind)}, {"pin", svctest::CARD_PIN}},
                      w.card(kind).sign.x509(),
                      digest,
                      true};
    };
    return {user(w.alice(), "key files Auth_ and Conf_", "sha256"), user(w.bob(), "one key file", "sha256"),
            user(w.sha1User(), "key file with a sha1WithRSAEncryption certificate", "sha1"),
            card(CardKind::Sha256, "card, sha256WithRSAEncryption", "sha256"),
            card(CardKind::Sha1, "card, sha1WithRSAEncryption", "sha1")};
}

}  // namespace

// Each signature is checked twice, by the openssl command and by the service itself.
// Self-verification alone would not notice signing and verifying going wrong in the same way.
TEST(SignatureServices, SignThenSelfVerifyForEveryKeySource) {
    World& w = World::get();
    w.useSoftHsm();
    // Non-ASCII text and a slash: the bytes signed are the request text's bytes.
    const std::string data = "付款 1000 元 / order #7";
    for (const Signer& s : signers(w)) {
        SCOPED_TRACE(s.what);
        Answer signed_ = svctest::ask("/ws/sign", with(s.source, {{"data", data}}));
        // An ASSERT leaves the whole test, so the remaining signers are not tried; the steps below
        // cannot do without a signature.
        ASSERT_TRUE(signed_.wellFormed) << signed_;
        ASSERT_TRUE(signed_.success) << signed_;
        EXPECT_EQ(signed_.str("func"), "sign");
        EXPECT_EQ(signed_.str("signer"), svctest::reversedSubject(s.cert)) << signed_;
        std::string signature;
        ASSERT_TRUE(svctest::fromHex(signed_.str("signature"), signature)) << signed_;
        EXPECT_TRUE(svctest::opensslVerifies(s.cert, s.digest, data, signature)) << signed_;
        // The certificates are compared as DER, which leaves line breaks and other PEM layout out
        // of it.
        if (s.card) {
            ossl::X509Ptr pem = svctest::certFromPem(signed_.str("certPem"));
            ASSERT_TRUE(pem) << signed_;
            EXPECT_EQ(svctest::derOf(pem.get()), svctest::derOf(s.cert));
        }

        Answer good = svctest::ask("/ws/selfVerify",
                                   with(s.source, {{"data", data}, {"sign", signed_.str("signature")}}));
        ASSERT_TRUE(good.wellFormed) << good;
        EXPECT_TRUE(good.success) << good;
        EXPECT_EQ(good.str("verifyResult"), "true") << good;
        // The verifying services spell this member "singer", while "/ws/sign" answers with
        // "signer". The name is part of the wire format and must be asked for as it stands.
        EXPECT_EQ(good.str("singer"), svctest::reversedSubject(s.cert)) << good;
        EXPECT_EQ(good.str("data"), data) << good;

        std::string changed = data;
        // Turns the final 7 into 8. That is a single ASCII byte, so the text remains valid UTF-8
        // and only the signature can fail.
        changed[changed.size() - 1] = '8';
        Answer bad = svctest::ask("/ws/selfVerify",
                                  with(s.source, {{"data", changed}, {"sign", signed_.str("signature")}}));
        EXPECT_TRUE(svctest::failedWith(bad, "EM0005", "驗章失敗"));
        // Either a missing member or a value other than "true" will do.
        EXPECT_FALSE(bad.has("verifyResult") && bad.str("verifyResult") == "true") << bad;
    }
}

// The bytes signed and hashed are all the bytes of the data text, a zero
// byte and what follows it included.
TEST(SignatureServices, KeyFileRequestsLeaveTheCardModuleUnloaded) {
    // Loading it (p11-kit's proxy loads every card module of the machine)
    // would be the dearest part of a first key-file signature.
    World& w = World::get();
    // The kit is shared by the whole process, so a card request made earlier in it would break
    // this precondition. For the same reason the test does not call useSoftHsm().
    ASSERT_FALSE(CardAccess::processKit().loaded()) << "this case runs in a process of its own";
    const Answer answer =
        call("/ws/sign", {{"type", "0"}, {"slot", "alice"}, {"pin", w.alice().password}, {"data", "x"}});
    ASSERT_TRUE(answer.success) << answer;
    // Checked after a successful signature, so the entire key-file path has run without the
    // module.
    EXPECT_FALSE(CardAccess::processKit().loaded());
}

TEST(SignatureServices, EveryByteOfTheDataCounts) {
    World& w = World::get();
    w.useSoftHsm();
    // Has to outlive the two pointers below, which point into it.
    const std::vector<Signer> all = signers(w);
    const Signer* keyFile = &all[0];
    // Both chosen signers have sha256 certificates, which is why the checks below can name sha256
    // outright.
    const Signer* card = &all[3];
    // The length 12 counts 6 letters, the zero byte and 5 letters; code that treats the data as a
    // C string would sign only "before".
    const std::string datas[] = {std::string("before\0after", 12), "tab\tnew line\n\"quote\" \\ end",
                                 std::string(20000, 'z')};
    for (const Signer* s : {keyFile, card}) {
        for (const std::string& data : datas) {
            SCOPED_TRACE(s->what + ", data of " + std::to_string(data.size()) + " bytes");
            Answer signed_ = call("/ws/sign", with(s->source, {{"data", data}}));
            ASSERT_TRUE(signed_.success) << signed_;
            std::string signature;
            ASSERT_TRUE(svctest::fromHex(signed_.str("signature"), signature)) << signed_;
            EXPECT_TRUE(svctest::hostVerifies(s->cert, EVP_sha256(), data, signature));

            // No "algo" is sent, so the hash follows the certificate of the key source.
            Answer digest = call("/ws/digest", with(s->source, {{"data", data}}));
            ASSERT_TRUE(digest.success) << digest;
            std::string bytes;
            ASSERT_TRUE(svctest::fromHex(digest.str("digest"), bytes)) << digest;
            // Decoding the answer and encoding it again makes the comparison independent of the
            // case of its hex digits.
            EXPECT_EQ(svctest::toHex(bytes), svctest::opensslDigest("sha256", data));
        }
    }
}

// Text with other characters than hex digits and text of odd length get the same code as a
// signature that does not match, not an error of their own.
TEST(SignatureServices, SelfVerifyRejectsASignatureThatIsNotHex) {
    World& w = World::get();
    w.useSoftHsm();
    const Signer s = signers(w).front();
    for (const char* sign : {"zz", "0", "not a signature at all"}) {
        SCOPED_TRACE(sign);
        Answer a = call("/ws/selfVerify", with(s.source, {{"data", "x"}, {"sign", sign}}));
        EXPECT_TRUE(svctest::failedWith(a, "EM0005"));
    }
}

// The signer is looked up by the serial number in "remoteDn"; the key source only says who is
// asking. So the answer must name the partner, for key files and card alike.
TEST(SignatureServices, VerifyChecksAPartnerSignatureWhateverTheKeySource) {
    World& w = World::get();
    w.useSoftHsm();
    const testpki::TestCert& partner = w.store().partnerAuth;
    const std::string data = "partner says: 交貨完成";
    // Made outside the service with the partner's private key.
    const std::string signature = svctest::hostSign(partner.pkey(), EVP_sha256(), data);
    const std::string serial = svctest::serialHex(partner.x509());
    const Fields sources[] = {
        {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}},
        {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}},
    };
    for (const Fields& source : sources) {
        // The first field of a source is "type", so the trace reads "0" or "2".
        SCOPED_TRACE(source.front().second.toString());
        Answer good =
            call("/ws/verify",
                 with(source, {{"data", data}, {"remoteDn", serial}, {"sign", svctest::toHex(signature)}}));
        ASSERT_TRUE(good.wellFormed) << good;
        EXPECT_TRUE(good.success) << good;
        EXPECT_EQ(good.str("func"), "verify");
        EXPECT_EQ(good.str("verifyResult"), "true") << good;
        EXPECT_EQ(good.str("singer"), svctest::reversedSubject(partner.x509())) << good;
        EXPECT_EQ(good.str("data"), data) << good;

        // Same signature, but one byte more of data.
        Answer bad = call(
            "/ws/verify",
            with(source, {{"data", data + "!"}, {"remoteDn", serial}, {"sign", svctest::toHex(signature)}}));
        EXPECT_TRUE(svctest::failedWith(bad, "EM0005", "驗章失敗"));
    }
}

// Expiry, key usage and the chain to a trusted CA each have a code of their own. Expiry and chain
// are tried with both key sources.
TEST(SignatureServices, VerifyRefusesPartnersThatMayNotSign) {
    World& w = World::get();
    w.useSoftHsm();
    const Fields alice = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    const Fields card = {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}};
    const struct {
        const char* what;
        const testpki::TestCert& partner;
        Fields source;
        const char* code;
        const char* message;
    } cases[] = {
        {"expired partner, key file", w.expiredPartner(), alice, "EM0011", "憑證已過期"},
        {"expired partner, card", w.expiredPartner(), card, "EM0011", "憑證已過期"},
        {"encipherment-only partner", w.store().partnerConf, alice, "EM0019", "不合法的keyUsage"},
        {"partner issued by an untrusted CA", w.strayPartner(), alice, "EM0016", "Verify Cert. Chain Fail:"},
        {"partner issued by an untrusted CA, card", w.strayPartner(), card, "EM0016",
         "Verify Cert. Chain Fail:"},
    };
    const std::string data = "signed by a partner";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Correct for the data in every case, so only the partner's certificate can be the reason
        // for the refusal.
        const std::string signature = svctest::hostSign(c.partner.pkey(), EVP_sha256(), data);
        Answer a = call("/ws/verify", with(c.source, {{"data", data},
                                                      {"remoteDn", svctest::serialHex(c.partner.x509())},
                                                      {"sign", svctest::toHex(signature)}}));
        EXPECT_TRUE(svctest::failedWith(a, c.code, c.message));
        EXPECT_NE(a.str("verifyResult"), "true") << a;
    }
}

// A card with no certificate and no key (the scripted module): every service
// that needs a card key answers with a failure, none crashes or claims success.
TEST(SignatureServices, CardWithoutKeysAnswersEveryRequestWithAFailure) {
    World& w = World::get();
    // One slot, addressed below by the number 0.
    w.useScripted("slots=1\n");
    const std::string pin = "123456";
    const struct {
        const char* path;
        Fields extra;
        // Each service reports the missing key with the code of its own operation, so there is no
        // common code to expect.
        const char* code;
        const char* message;
    } cases[] = {
        {"/ws/sign", {{"data", "x"}}, "EM0015", "簽章失敗"},
        {"/ws/selfVerify", {{"data", "x"}, {"sign", "0011"}}, "EM0005", "驗章失敗"},
        {"/ws/encrypt", {{"data", "x"}}, "EM0077", "進行資料加密, 但無有效金鑰"},
        {"/ws/decrypt", {{"ciph", "0011"}}, "ES0003", "解密錯誤"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = call(c.path, with({{"type", "2"}, {"slot", 0}, {"pin", pin}}, c.extra));
        EXPECT_TRUE(svctest::failedWith(a, c.code, c.message));
    }
    // Puts the usual card module back for tests that follow in this process. The loop uses only
    // EXPECT checks, so a failed case does not skip this line.
    w.useSoftHsm();
}

// Every refusal must name its cause, carry no "signature" and not repeat the password or PIN that
// was sent.
TEST(SignatureServices, SigningFailuresReportTheirCause) {
    World& w = World::get();
    w.useSoftHsm();
    const std::string wrongPassword = "Wr0ng-Secret-Pass";
    const std::string wrongPin = "999999";
    const struct {
        const char* what;
        Fields fields;
        // The answer's error has to be one of these; more than one may be listed where several are
        // acceptable.
        std::set<std::string> codes;
        const char* message;  // beginning of a message
        std::string secret;   // must not show in the answer
    } cases[] = {
        {"expired signing certificate",
         {{"type", "0"}, {"slot", w.expired().name}, {"pin", w.expired().password}, {"data", "x"}},
         {"EM0011"},
         "憑證已過期",
         ""},
        {"issuer not in the partner file",
         {{"type", "0"}, {"slot", w.stray().name}, {"pin", w.stray().password}, {"data", "x"}},
         {"EM0016"},
         "Verify Cert. Chain Fail:",
         ""},
        {"wrong key file password",
         {{"type", "0"}, {"slot", w.alice().name}, {"pin", wrongPassword}, {"data", "x"}},
         {"EM0006"},
         "憑證密碼錯誤",
         wrongPassword},
        // A software token tells no tries left: a plain wrong PIN.
        {"wrong card PIN",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", wrongPin}, {"data", "x"}},
         {"EM0006"},
         "登入失敗",
         wrongPin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/sign", c.fields);
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        EXPECT_EQ(c.codes.count(a.error), 1u) << a;
        EXPECT_TRUE(a.mentions(c.message)) << a;
        EXPECT_FALSE(a.has("signature")) << a;
        // Guarded because find() reports an empty string at position 0, which would look like a
        // leak.
        if (!c.secret.empty()) {
            EXPECT_EQ(a.text.find(c.secret), std::string::npos) << a;
        }
    }
    // The card still signs with the right PIN after a wrong one.
    Answer after = call(
        "/ws/sign",
        {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}, {"data", "x"}});
    EXPECT_TRUE(after.success) << after;
}

// A named algorithm wins over the key source: the sha1 card asked for "SHA256" still gives sha256
// from OPENSSL. Without a name, or with "default" or "cert", the certificate decides. A key file
// then leaves "algorithm" empty with OPENSSL as the engine, while a card answers with the name in
// capitals and MOICA.
TEST(SignatureServices, DigestMatchesOpenssl) {
    World& w = World::get();
    w.useSoftHsm();
    const std::string data = "雜湊 this / 123";
    const Fields alice = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    const Fields sid = {{"type", "0"}, {"slot", w.sha1User().name}, {"pin", w.sha1User().password}};
    const Fields card256 = {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}};
    const Fields card1 = {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha1)}, {"pin", svctest::CARD_PIN}};
    const struct {
        const char* what;
        Fields fields;
        // The name for the openssl command that computes the expected digest. It is apart from the
        // next field because the service's own text may be empty or in capitals.
        const char* opensslName;
        const char* algorithm;
        const char* engine;
    } cases[] = {
        {"SHA1 without a key source", {{"algo", "SHA1"}}, "sha1", "sha1", "OPENSSL"},
        {"sha256 without a key source", {{"algo", "sha256"}}, "sha256", "sha256", "OPENSSL"},
        {"named algorithm ignores the key source", with(card1, {{"algo", "SHA256"}}), "sha256", "sha256",
         "OPENSSL"},
        {"key file, sha256 certificate", alice, "sha256", "", "OPENSSL"},
        {"key file, sha1 certificate", with(sid, {{"algo", "default"}}), "sha1", "", "OPENSSL"},
        {"card, sha256 certificate", with(card256, {{"algo", "cert"}}), "sha256", "SHA256", "MOICA"},
        {"card, sha1 certificate", card1, "sha1", "SHA1", "MOICA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/digest", with(c.fields, {{"data", data}}));
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("func"), "digest");
        std::string digest;
        ASSERT_TRUE(svctest::fromHex(a.str("digest"), digest)) << a;
        // Compares with a digest computed outside the service over the same UTF-8 bytes.
        EXPECT_EQ(svctest::toHex(digest), svctest::opensslDigest(c.opensslName, data)) << a;
        EXPECT_EQ(a.str("algorithm"), c.algorithm) << a;
        EXPECT_EQ(a.str("hashEng"), c.engine) << a;
    }
}
