// "/ws/encrypt" and "/ws/decrypt" through the dispatch (one test over the real WebSocket) with the
// SoftHSM card (and the scripted module for PIN answers a software token cannot give).

#include <gtest/gtest.h>

#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::World;

TEST(CipherServices, EncryptedDataOpensWithTheCardsEnciphermentKey) {
    World& w = World::get();
    const struct {
        CardKind kind;
        std::string data;
    } cases[] = {{CardKind::Sha256, "機密 payload / 42"}, {CardKind::Sha1, std::string("zero\0byte", 9)}};
    for (const auto& [kind, data] : cases) {
        const cardtest::CardToken& card = w.card(kind);
        SCOPED_TRACE(card.label);
        Answer a = call("/ws/encrypt", {{"type", "2"}, {"slot", w.slotOf(kind)}, {"data", data}});
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("receiver"), svctest::reversedSubject(card.sign.x509())) << a;
        std::string cipher, plain;
        ASSERT_TRUE(svctest::fromHex(a.str("cipherText"), cipher)) << a;
        ASSERT_TRUE(svctest::opensslDecrypts(card.keyx.keyPem(), cipher, plain)) << a;
        EXPECT_EQ(plain, data);
    }
}

TEST(CipherServices, EncryptThenDecryptOnTheCard) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    const std::string datas[] = {"round trip 往返 \"quoted\"", std::string("zero\0byte", 9)};
    for (const std::string& data : datas) {
        Answer enc = svctest::ask("/ws/encrypt", {{"type", "2"}, {"slot", slot}, {"data", data}});
        ASSERT_TRUE(enc.success) << enc;
        const std::string cipher = enc.str("cipherText");
        // The ciphertext may come in "ciph", or in "sign", which wins over "ciph".
        const svctest::Fields requests[] = {
            {{"type", "2"}, {"slot", slot}, {"pin", svctest::CARD_PIN}, {"ciph", cipher}},
            {{"type", "2"}, {"slot", slot}, {"pin", svctest::CARD_PIN}, {"sign", cipher}, {"ciph", "00"}},
        };
        for (const auto& request : requests) {
            SCOPED_TRACE(request.back().first + ", data of " + std::to_string(data.size()) + " bytes");
            Answer dec = svctest::ask("/ws/decrypt", request);
            ASSERT_TRUE(dec.wellFormed) << dec;
            EXPECT_TRUE(dec.success) << dec;
            EXPECT_EQ(dec.str("decryptResult"), "true") << dec;
            EXPECT_EQ(dec.str("data"), data) << dec;
            EXPECT_EQ(dec.str("receiver"), svctest::reversedSubject(w.card(CardKind::Sha256).sign.x509()))
                << dec;
        }
    }
}

TEST(CipherServices, DecryptedBytesReachThePageAsTheyAreInUtf8Frames) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    X509* keyx = w.card(CardKind::Sha256).keyx.x509();
    const struct {
        const char* what;
        std::string plain;     // what was enciphered
        std::string expected;  // "data" of the answer; empty: not fixed
    } cases[] = {
        {"UTF-8 stays as it is", "中文 UTF-8", "中文 UTF-8"},
        {"ASCII", "plain ascii", "plain ascii"},
        {"control bytes", std::string("a\0b\x01", 4), std::string("a\0b\x01", 4)},
        // Bytes that are not UTF-8 are not read as another encoding: each
        // ill-formed sequence shows as U+FFFD, so the frame stays UTF-8.
        {"CP950 is not converted", "\xA4\xA4\xA4\xE5 CP950", "\uFFFD\uFFFD\uFFFD\uFFFD CP950"},
        {"bytes of no known encoding", "\xFF\xFE\x80 tail", "\uFFFD\uFFFD\uFFFD tail"},
        {"one stray byte", "caf\xE9 ok", "caf\uFFFD ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cipher = svctest::hostEncrypt(keyx, c.plain);
        Answer a = call(
            "/ws/decrypt",
            {{"type", "2"}, {"slot", slot}, {"pin", svctest::CARD_PIN}, {"ciph", svctest::toHex(cipher)}});
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("decryptResult"), "true") << a;
        if (!c.expected.empty()) {
            EXPECT_EQ(a.str("data"), c.expected) << a;
        }
    }
}

TEST(CipherServices, EncryptFailures) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    // 2048-bit key: one PKCS#1 v1.5 block takes at most 256 - 11 bytes.
    const struct {
        const char* what;
        int slot;
        std::string data;
        const char* code;  // "" for success
    } cases[] = {
        {"longest data that fits", slot, std::string(245, 'a'), ""},
        {"one byte too long", slot, std::string(246, 'a'), "EM0071"},
        {"far too long", slot, std::string(4000, 'b'), "EM0071"},
        {"card without an encipherment certificate", w.slotOf(CardKind::NoKeyx), "x", "EM0077"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/encrypt", {{"type", "2"}, {"slot", c.slot}, {"data", c.data}});
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_EQ(a.error, c.code) << a;
        EXPECT_EQ(a.success, !*c.code) << a;
        if (*c.code) {
            EXPECT_TRUE(a.str("cipherText").empty()) << a;
        }
    }
}

TEST(CipherServices, DecryptFailures) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    // Enciphered for another card: this card's key cannot open it.
    const std::string foreign = svctest::hostEncrypt(w.card(CardKind::Sha1).keyx.x509(), "not for you");
    const struct {
        const char* what;
        std::string ciph;
        const char* pin;
    } cases[] = {
        {"ciphertext for another key", svctest::toHex(foreign), svctest::CARD_PIN},
        {"ciphertext too short", "0102030405", svctest::CARD_PIN},
        {"ciphertext that is not hex", "this is not hex", svctest::CARD_PIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call("/ws/decrypt", {{"type", "2"}, {"slot", slot}, {"pin", c.pin}, {"ciph", c.ciph}});
        EXPECT_TRUE(svctest::failedWith(a, "ES0003", "解密錯誤"));
        EXPECT_NE(a.str("decryptResult"), "true") << a;
    }
}

TEST(CipherServices, DecryptReportsTheCardsPinAnswerOnTheRequestedReader) {
    World& w = World::get();
    const struct {
        const char* deviceError;
        const char* code;
        const char* message;
    } cases[] = {
        {"0x63C2", "EM0073", "登入失敗，密碼錯誤，剩餘兩次機會"},
        {"0x63C1", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Three readers with cards; the module numbers them from a large base.
        w.useScripted(std::string("slots=3\npin=24681357\ndeviceError=") + c.deviceError + "\n");
        Answer a = call("/ws/decrypt", {{"type", "2"}, {"slot", 2}, {"pin", "11112222"}, {"ciph", "00ff"}});
        EXPECT_TRUE(svctest::failedWith(a, c.code, c.message));
        EXPECT_EQ(cardtest::ScriptedCard::lastOpenSlot(), cardtest::ScriptedCard::SLOT_BASE + 2);
        EXPECT_EQ(a.text.find("11112222"), std::string::npos) << a;
    }
    w.useSoftHsm();
}

TEST(CipherServices, AFailingReaderListingIsTheReaderCodeOnEveryRoad) {
    // Encrypt and decrypt go on past a refused slot and read the reader list
    // again when they open the card; that second failure is told as the
    // first one is, not as a card library failure.
    World& w = World::get();
    w.useScripted("slotListRv=0x30\n");
    for (const char* path : {"/ws/encrypt", "/ws/decrypt", "/ws/sign"}) {
        SCOPED_TRACE(path);
        Answer a = call(
            path, {{"type", "2"}, {"slot", 0}, {"pin", svctest::CARD_PIN}, {"data", "x"}, {"ciph", "00"}});
        EXPECT_TRUE(svctest::failedWith(a, "EM0066", "找不到讀卡機設備"));
        EXPECT_TRUE(a.mentions("無任何smartcard讀卡機副程式(PCSC):")) << a;
    }
    w.useSoftHsm();
}

TEST(CipherServices, TheLinesOfARefusedReaderListingComeInTheOrderTheyWereFound) {
    // The slot check gets past the failed listing (its line kept for the
    // request) and refuses; the road fails then, or (encrypt and decrypt)
    // fails again on the second listing: the result has the refusal, the
    // failure's text, the kept line, then the failure's own line.
    World& w = World::get();
    w.useScripted("slotListRv=0x30\n");
    const std::string refusal = "找不到讀卡機設備";
    const std::string line = "無任何smartcard讀卡機副程式(PCSC):";
    const struct {
        const char* path;
        std::vector<std::string> messages;  // prefixes, in order
    } cases[] = {
        {"/ws/encrypt", {refusal, refusal, line, line}},
        {"/ws/decrypt", {refusal, refusal, line, line}},
        {"/ws/sign", {refusal, line}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = call(
            c.path, {{"type", "2"}, {"slot", 0}, {"pin", svctest::CARD_PIN}, {"data", "x"}, {"ciph", "00"}});
        EXPECT_TRUE(svctest::failedWith(a, "EM0066", "找不到讀卡機設備"));
        ASSERT_EQ(a.messages.size(), c.messages.size()) << a;
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(a.messages[i].rfind(c.messages[i], 0), 0u) << i << ": " << a;
    }
    w.useSoftHsm();
}
