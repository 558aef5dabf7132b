// The card session on the scripted module: one PIN login per session, the
// PIN failure table, guessed PINs, and which PKCS#11 session an object may
// close.

#include <future>

#include "base/Message.h"
#include "card/CardKit.h"
#include "card/CardSession.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"
#include "pki/fixtures/KeyStoreFixture.h"

using namespace cardtest;

namespace {

class CardSessionTest : public ScriptedCardTest {
protected:
    void TearDown() override {
        // Later tests load other modules: nothing may stay open.
        EXPECT_FALSE(CardAccess::processKit().hasSession());
    }
};

TEST_F(CardSessionTest, PinFailuresGiveTheirCodes) {
    const struct {
        const char* script;
        const char* pin;
        const char* code;
        const char* message;
        bool cardAsked;  // whether C_Login was called
    } cases[] = {
        // The card's status word, passed on by the module, tells the tries left.
        {"deviceError=0x63C1", "111111", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0", true},
        {"deviceError=0x63C2", "111111", "EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0", true},
        {"deviceError=0x63C2\nfailFlags=0x20000", "111111", "EM0073",
         "登入失敗，密碼錯誤，剩餘兩次機會:da0000a0", true},
        {"deviceError=0x63C5", "111111", "EM0006", "登入失敗，密碼錯誤，剩餘5次機會:da0000a0", true},
        {"deviceError=0x63C0", "111111", "EM0074", "登入失敗，已鎖卡:da0000a0", true},
        {"deviceError=0x6983", "111111", "EM0074", "登入失敗，已鎖卡:da0000a0", true},
        // Without one, only the token's flags speak: count-low is no count.
        {"failFlags=0x10000", "111111", "EM0006", "登入失敗，密碼錯誤:da0000a0", true},
        {"failFlags=0x20000", "111111", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0", true},
        {"failFlags=0x30000", "111111", "EM0072", "登入失敗，密碼錯誤，剩餘一次機會:da0000a0", true},
        {"failFlags=0x40000", "111111", "EM0074", "已鎖卡:da0000a4", true},
        {"", "111111", "EM0006", "登入失敗，密碼錯誤:da0000a0", true},
        {"wrongPinRv=0xa4", "111111", "EM0074", "已鎖卡:da0000a4", true},
        {"tokenFlags=0x40000", "123456", "EM0074", "已鎖卡:da0000a4", false},
        {"", "12345", "EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: da0000a2", false},
        {"", "123456789", "EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: da0000a2", false},
        {"pinRange=0", "1234", "EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: da0000a2", true},
        {"loginRv=0x30", "123456", "EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:da000030", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " / " + c.pin);
        ScriptedCard::script(c.script);
        PasswordGuard fresh;
        CardAccess access(0);
        ReaderList::refresh(access);
        access.bindSlot(slotIdAt(0));
        CardSession session(access, fresh);
        clearErrors();
        EXPECT_EQ(thrownCode([&] { session.login(std::string(c.pin)); }), c.code);
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{c.message});
        EXPECT_EQ(ScriptedCard::count("login") > 0, c.cardAsked);
        EXPECT_FALSE(session.loggedIn());
        EXPECT_FALSE(session.isOpen());
        EXPECT_FALSE(CardAccess::processKit().hasSession());
    }
}

TEST_F(CardSessionTest, GuessedPinsAreTurnedAwayBeforeTheyReachTheCard) {
    testpki::ManualPasswordClock clock;
    PasswordGuard clocked(clock.clock());
    ScriptedCard::script("slots=2\n");
    CardAccess lister(-1);
    const ReaderList::ListPtr readers = ReaderList::refresh(lister);
    // One PIN login on the card in reader `position`, as a request makes it;
    // the code it raised, "" when it logged in.
    std::string requester;
    auto loginOn = [&](int position, const std::string& pin) {
        CardAccess access(position, slotIdAt(position));
        access.bindCard(readers->at(static_cast<size_t>(position))->card());
        CardSession session(access, clocked, requester);
        return thrownCode([&] { session.login(pin); });
    };
    const std::string right = "123456", wrong = "111111";
    const std::string guesser = "http://localhost:8000";
    {
        requester = guesser;
        for (int i = 0; i < 20; ++i) loginOn(0, wrong);
        EXPECT_EQ(ScriptedCard::count("login"), 5u);
        clearErrors();
        // Refused without asking the card, the right PIN too, until the back-off ends.
        EXPECT_EQ(loginOn(0, right), "EM0006");
        EXPECT_EQ(lastError(), "密碼錯誤次數過多，請於1秒後再試:IC card " + readers->at(0)->serial);
        EXPECT_EQ(ScriptedCard::count("login"), 5u);
        // Another card is counted on its own.
        EXPECT_EQ(loginOn(1, right), "");
    }
    {
        // Another page, and local programs, are served at once.
        requester = "http://127.0.0.1:5173";
        EXPECT_EQ(loginOn(0, right), "");
    }
    requester.clear();
    EXPECT_EQ(loginOn(0, right), "");
    EXPECT_EQ(ScriptedCard::count("login"), 8u);

    requester = guesser;
    clock.advance(std::chrono::seconds(1));
    // One more try after the back-off; wrong, it doubles the wait.
    EXPECT_EQ(loginOn(0, wrong), "EM0006");
    EXPECT_EQ(loginOn(0, right), "EM0006");
    EXPECT_EQ(lastError(), "密碼錯誤次數過多，請於2秒後再試:IC card " + readers->at(0)->serial);
    EXPECT_EQ(ScriptedCard::count("login"), 9u);
    clock.advance(std::chrono::seconds(2));
    // The right PIN ends it all.
    EXPECT_EQ(loginOn(0, right), "");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loginOn(0, wrong), "EM0006");
    EXPECT_EQ(ScriptedCard::count("login"), 14u);
}

TEST_F(CardSessionTest, ASessionLogsInOnceAndClosesWhenItGoes) {
    CardAccess access(0);
    ReaderList::refresh(access);
    access.bindSlot(slotIdAt(0));
    const std::string pin = "123456";
    {
        CardSession session(access, guard);
        // The certificates are read without the PIN first, as a request does.
        ASSERT_EQ(session.open(), 0u);
        ASSERT_EQ(session.open(), 0u);
        EXPECT_EQ(ScriptedCard::count("open"), 1u);
        session.login(pin);
        session.login(pin);
        session.setPin(pin);
        session.login();
        EXPECT_TRUE(session.loggedIn());
        EXPECT_EQ(ScriptedCard::count("login"), 1u);
        // The session without PIN made way for the logged-in one.
        EXPECT_EQ(ScriptedCard::count("open"), 2u);
        EXPECT_EQ(ScriptedCard::count("close"), 1u);
        EXPECT_EQ(session.open(), 0u);
        EXPECT_EQ(ScriptedCard::count("open"), 2u);
        EXPECT_TRUE(CardAccess::processKit().hasSession());
    }
    EXPECT_FALSE(CardAccess::processKit().hasSession());
    EXPECT_EQ(ScriptedCard::count("close"), 2u);
    // The next request logs in again.
    CardSession next(access, guard);
    next.login(pin);
    EXPECT_EQ(ScriptedCard::count("login"), 2u);
    EXPECT_EQ(next.close(), 0u);
    EXPECT_EQ(next.close(), CardKit::NO_SESSION);
    EXPECT_FALSE(CardAccess::processKit().hasSession());
}

TEST_F(CardSessionTest, AnObjectClosesOnlyTheSessionItOpened) {
    const std::string pin = "123456";
    CardAccess access(0);
    ReaderList::refresh(access);
    access.bindSlot(slotIdAt(0));
    {
        CardSession owner(access, guard);
        owner.login(pin);
        {
            CardAccess nestedAccess(0, slotIdAt(0));
            CardSession nested(nestedAccess, guard);
            EXPECT_EQ(nested.open(), CardKit::SESSION_EXISTS);
            EXPECT_EQ(nested.close(), CardKit::NO_SESSION);
        }
        // Neither the nested close nor its destructor took the owner's session.
        EXPECT_TRUE(CardAccess::processKit().hasSession());
        EXPECT_EQ(ScriptedCard::count("close"), 0u);
        owner.close();
        EXPECT_FALSE(CardAccess::processKit().hasSession());
    }

    // An object that goes with its session open closes it and lets the card
    // go, so another thread can use it.
    {
        CardAccess leavingAccess(0, slotIdAt(0));
        CardSession leaving(leavingAccess, guard);
        ASSERT_EQ(leaving.open(), 0u);
    }
    EXPECT_FALSE(CardAccess::processKit().hasSession());
    const CK_SLOT_ID first = slotIdAt(0);
    auto other = std::async(std::launch::async, [&] {
        CardAccess otherAccess(0, first);
        CardSession session(otherAccess, guard);
        return thrownCode([&] { session.login(pin); });
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), "");
}

}  // namespace
