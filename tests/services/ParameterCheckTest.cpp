// Request checks of the key-using services, through the dispatch: the code
// and message of each check, that most services stop at the first failing
// check, and that encrypt and decrypt run on and report every failure.

#include <gtest/gtest.h>

#include "services/fixtures/ServiceWorld.h"

using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::World;

namespace {

// SoftHsm serves the cards of the test world. EmptyReader is a scripted module with one reader and
// no card in it.
enum class Module { SoftHsm, EmptyReader };

// One request and the answer it must get. With onlyThese the whole message list has to match;
// without it, messages is compared with the start of the list and more may follow.
struct CheckCase {
    const char* what;
    Module module;
    const char* path;
    Fields fields;                      // "$card" becomes the SoftHSM card's reader position
    const char* code;                   // "" for: some failure code, not fixed by the checks
    std::vector<std::string> messages;  // the first messages, in order
    bool onlyThese;                     // no further messages
};

// The reader position is known at run time only, so the table holds "$card" and this puts the
// number in its place. isString is asked first because extracting a string from a numeric slot,
// such as 99, would throw.
Fields resolve(const Fields& fields, int cardSlot) {
    Fields out = fields;
    for (auto& field : out)
        if (field.second.isString() && field.second.extract<std::string>() == "$card")
            field.second = cardSlot;
    return out;
}

// Sent so that a case meets the check it is about and not EM0006, the code for a wrong or empty
// password.
const std::string PW = "alice-pass";

}  // namespace

// The rows with two faults fix the order of the checks. Empty data with the unknown user "nobody"
// must give EM0060 and not EM0004, while encrypt with reader 99 and no data must give both
// messages under the one code EM0066.
TEST(ParameterChecks, EachCheckReportsItsCodeAndMessage) {
    World& w = World::get();
    const int card = w.slotOf(cardtest::CardKind::Sha256);
    // clang-format off
    const CheckCase cases[] = {
        {"type other than 0 and 2", Module::SoftHsm, "/ws/sign",
         {{"type", "1"}, {"slot", "alice"}, {"pin", PW}, {"data", "x"}}, "EM0008", {"不支援此種憑證"}, true},
        {"type as a number", Module::SoftHsm, "/ws/cert",
         {{"type", 0}, {"slot", "alice"}, {"pin", PW}}, "EM0008", {"不支援此種憑證"}, true},
        {"empty data stops before the slot check", Module::SoftHsm, "/ws/sign",
         {{"type", "0"}, {"slot", "nobody"}, {"data", ""}}, "EM0060", {"傳入資料長度為0"}, true},
        {"unknown user", Module::SoftHsm, "/ws/sign",
         {{"type", "0"}, {"slot", "nobody"}, {"pin", PW}, {"data", "x"}}, "EM0004", {"憑證不存在"}, true},
        {"user name differing in case", Module::SoftHsm, "/ws/cert",
         {{"type", "0"}, {"slot", "Alice"}, {"pin", PW}}, "EM0004", {"憑證不存在"}, true},
        {"numeric slot with a key file", Module::SoftHsm, "/ws/sign",
         {{"type", "0"}, {"slot", 0}, {"pin", PW}, {"data", "x"}}, "EM0004", {"憑證不存在"}, true},
        {"reader position past the list", Module::SoftHsm, "/ws/sign",
         {{"type", "2"}, {"slot", 99}, {"pin", svctest::CARD_PIN}, {"data", "x"}}, "EM0064", {"選取設備無效"}, true},
        {"negative reader position", Module::SoftHsm, "/ws/cert",
         {{"type", "2"}, {"slot", -3}}, "EM0064", {"選取設備無效"}, true},
        {"reader without a card", Module::EmptyReader, "/ws/cert",
         {{"type", "2"}, {"slot", 0}}, "EM0065", {"選取設備無憑證"}, true},
        {"empty password", Module::SoftHsm, "/ws/sign",
         {{"type", "0"}, {"slot", "alice"}, {"data", "x"}}, "EM0006", {"憑證密碼錯誤"}, true},
        {"empty partner serial", Module::SoftHsm, "/ws/verify",
         {{"type", "0"}, {"slot", "alice"}, {"pin", PW}, {"data", "x"}}, "EM0083", {"交易夥伴憑證名稱為空值"}, true},
        {"partner serial not in the partner file", Module::SoftHsm, "/ws/verify",
         {{"type", "0"}, {"slot", "alice"}, {"pin", PW}, {"data", "x"}, {"remoteDn", "7FFFFFFFFFFFFFFF01"},
          {"sign", "00"}}, "EM0004", {"憑證不存在"}, true},
        {"empty signature", Module::SoftHsm, "/ws/selfVerify",
         {{"type", "0"}, {"slot", "alice"}, {"pin", PW}, {"data", "x"}}, "EM0009", {"簽章值為空"}, true},
        {"unknown algorithm", Module::SoftHsm, "/ws/digest",
         {{"algo", "md5"}, {"data", "x"}}, "EM0029", {"查無此演算法"}, true},
        {"algorithm name in mixed case", Module::SoftHsm, "/ws/digest",
         {{"algo", "Sha1"}, {"data", "x"}}, "EM0029", {"查無此演算法"}, true},
        {"digest of empty data", Module::SoftHsm, "/ws/digest",
         {{"algo", "sha1"}}, "EM0060", {"傳入資料長度為0"}, true},
        {"empty new password", Module::SoftHsm, "/ws/chgPwd",
         {{"type", "0"}, {"slot", "alice"}, {"pin", PW}}, "EM0095", {"新密碼長度為0"}, true},
        {"password change without the old password", Module::SoftHsm, "/ws/chgPwd",
         {{"type", "0"}, {"slot", "alice"}, {"newPin", "x"}}, "EM0006", {"憑證密碼錯誤"}, true},
        {"no cipher data", Module::SoftHsm, "/ws/decrypt",
         {{"type", "2"}, {"slot", "$card"}, {"pin", svctest::CARD_PIN}}, "ES0003", {"無被加密的資料欄"}, false},
        {"encrypt: bad reader and empty data, both reported", Module::SoftHsm, "/ws/encrypt",
         {{"type", "2"}, {"slot", 99}}, "EM0066", {"選取設備無效", "傳入資料長度為0"}, false},
        {"decrypt: empty PIN and no cipher data, both reported", Module::SoftHsm, "/ws/decrypt",
         {{"type", "2"}, {"slot", "$card"}}, "", {"憑證密碼錯誤", "無被加密的資料欄"}, false},
    };
    // clang-format on
    for (const CheckCase& c : cases) {
        // Names the row in each failure, since the rows share these assertions.
        SCOPED_TRACE(c.what);
        // The module is chosen again for each row, as the row before may have left the other one
        // in place. With the scripted module, position 0 exists but is empty, which gives EM0065;
        // position 99 is past the list and gives EM0064.
        if (c.module == Module::SoftHsm)
            w.useSoftHsm();
        else
            w.useScripted("slots=1\ncard0=0\n");
        // A failure that fills the error list first: each request starts
        // with an empty one, whichever worker serves it.
        Answer before = call("/ws/sign", {{"type", "0"}, {"slot", "alice"}, {"pin", "wrong"}, {"data", "x"}});
        // If this request left no message, the next one could not show that old errors are gone.
        // It uses alice's key file, not a card, so it fails the same way under both modules.
        ASSERT_FALSE(before.messages.empty()) << before;
        // The row's own request, with the card position filled in.
        Answer a = call(c.path, resolve(c.fields, card));
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        // A row with an empty code accepts any failure code of six characters, the length of
        // "EM0066".
        if (*c.code)
            EXPECT_EQ(a.error, c.code) << a;
        else
            EXPECT_EQ(a.error.size(), 6u) << a;
        if (c.onlyThese) {
            EXPECT_EQ(a.messages, c.messages) << a;
        } else {
            // Has to stop the test when too few messages came back, because the range taken below
            // would otherwise run past the end of the list.
            ASSERT_GE(a.messages.size(), c.messages.size()) << a;
            EXPECT_EQ(std::vector<std::string>(a.messages.begin(), a.messages.begin() + c.messages.size()),
                      c.messages)
                << a;
        }
    }
}
