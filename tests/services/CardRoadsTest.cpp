// The services that always use the card ("/ws/encrypt", "/ws/decrypt",
// "/ws/SMIME_Encrypt", "/ws/SMIME_Decrypt"), whatever "type" says: which
// reader each opens when "slot" names a key store user, a reader or nothing,
// and what each answers. Readers are the forwarding module's, with a SoftHSM
// card in the reader at the position of one key store user and none in
// another's.

#include <gtest/gtest.h>

#include <algorithm>

#include "pki/KeyStoreFolder.h"
#include "pki/UserEntry.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

// The position of the key store user `name` in the key store's list.
int positionOf(const std::string& name) {
    const UserListPtr users = World::get().context()->keyStore.scanUsers();
    for (size_t i = 0; i < users->size(); ++i)
        if ((*users)[i]->userName() == name) return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(CardRoads, TheReaderIsThePositionTheSlotCheckChose) {
    World& w = World::get();
    const cardtest::CardToken& card = w.card(CardKind::Sha256);
    const std::string withCard = w.alice().name, empty = w.bob().name;
    const int cardAt = positionOf(withCard), emptyAt = positionOf(empty);
    ASSERT_GE(cardAt, 0);
    ASSERT_GE(emptyAt, 0);
    World::waitForIdleModule();
    cardtest::ForwardedCard::select();
    cardtest::ForwardedCard::script("readers=" + std::to_string(std::max(cardAt, emptyAt) + 1) + "\ncard" +
                                    std::to_string(cardAt) + "=" + card.label + "\n");
    // A road that the slot check sends to the key store does not read the
    // reader list again once there is one: this one is the module's.
    ASSERT_TRUE(call("/ws/list", {{"type", "2"}}).success);

    const std::string plain = "機密 / secret";
    const std::string cipher = svctest::toHex(svctest::hostEncrypt(card.keyx.x509(), plain));
    const Answer made = call("/ws/SMIME_Encrypt",
                             {{"type", "2"}, {"slot", cardAt}, {"pin", svctest::CARD_PIN}, {"data", plain}});
    ASSERT_TRUE(made.success) << made;
    const std::string message = made.str("cipherText");
    const std::string receiver = svctest::reversedSubject(card.sign.x509());
    const Fields pin = {{"pin", svctest::CARD_PIN}};

    const struct {
        const char* what;
        const char* path;
        Fields fields;
        const char* code;    // "" for success
        const char* output;  // the member the work fills, or null
    } cases[] = {
        {"encrypt, a user's name",
         "/ws/encrypt",
         {{"type", "0"}, {"slot", withCard}, {"data", plain}},
         "",
         "cipherText"},
        {"encrypt, a user whose reader is empty",
         "/ws/encrypt",
         {{"type", "0"}, {"slot", empty}, {"data", plain}},
         "EM0008",
         nullptr},
        {"encrypt, a reader",
         "/ws/encrypt",
         {{"type", "2"}, {"slot", cardAt}, {"data", plain}},
         "",
         "cipherText"},
        // The check refuses a number for the key store, and the work still runs on that reader.
        {"encrypt, a number with type 0",
         "/ws/encrypt",
         {{"type", "0"}, {"slot", cardAt}, {"data", plain}},
         "EM0004",
         "cipherText"},
        {"decrypt, a user's name", "/ws/decrypt",
         with({{"type", "0"}, {"slot", withCard}, {"ciph", cipher}}, pin), "", "data"},
        {"decrypt, a user whose reader is empty", "/ws/decrypt",
         with({{"type", "0"}, {"slot", empty}, {"ciph", cipher}}, pin), "EM0008", nullptr},
        {"S/MIME encrypt, a user's name", "/ws/SMIME_Encrypt",
         with({{"type", "0"}, {"slot", withCard}, {"data", plain}}, pin), "", "cipherText"},
        {"S/MIME encrypt, a user whose reader is empty", "/ws/SMIME_Encrypt",
         with({{"type", "0"}, {"slot", empty}, {"data", plain}}, pin), "EM0008", nullptr},
        {"S/MIME encrypt, a number with type 0", "/ws/SMIME_Encrypt",
         with({{"type", "0"}, {"slot", cardAt}, {"data", plain}}, pin), "EM0004", nullptr},
        {"S/MIME encrypt, a name with type 2", "/ws/SMIME_Encrypt",
         with({{"type", "2"}, {"slot", withCard}, {"data", plain}}, pin), "EM0064", nullptr},
        // No check at all: a number is the reader, a name is none.
        {"S/MIME decrypt, a reader", "/ws/SMIME_Decrypt",
         with({{"type", "0"}, {"slot", cardAt}, {"sign", message}}, pin), "", "data"},
        {"S/MIME decrypt, an empty reader", "/ws/SMIME_Decrypt",
         with({{"type", "2"}, {"slot", emptyAt}, {"sign", message}}, pin), "EM0008", nullptr},
        {"S/MIME decrypt, a user's name", "/ws/SMIME_Decrypt",
         with({{"type", "0"}, {"slot", withCard}, {"sign", message}}, pin), "EM0066", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = call(c.path, c.fields);
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_EQ(a.error, c.code) << a;
        EXPECT_EQ(a.success, !*c.code) << a;
        for (const char* member : {"cipherText", "data"}) {
            const bool filled = c.output && std::string(c.output) == member;
            EXPECT_EQ(!a.str(member).empty(), filled) << member << ": " << a;
        }
        if (std::string(c.path) == "/ws/decrypt" && !*c.code) {
            EXPECT_EQ(a.str("data"), plain) << a;
            EXPECT_EQ(a.str("receiver"), receiver) << a;
        }
    }
    World::waitForIdleModule();
    w.useSoftHsm();
}
