// The card library session on the scripted module: module loading and its
// failure, counted PIN logins, the PIN failure table, and which session an
// object may close.

#include <unistd.h>

#include <cstdio>
#include <future>

#include "base/Message.h"
#include "card/CardKit.h"
#include "card/CardTestSupport.h"
#include "card/PCSCDevice.h"
#include "pki/fixtures/KeyStoreFixture.h"

using namespace cardtest;

namespace {

class MoicaSessionTest : public ScriptedCardTest {
protected:
    void TearDown() override {
        // Later tests load other modules: nothing may stay open.
        EXPECT_FALSE(MoicaSession::p11.hasSession());
    }
};

TEST_F(MoicaSessionTest, PinFailuresGiveTheirCodes) {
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
        PasswordGuard::resetForTesting();
        MoicaSession session(0);
        PCSCDevice::refresh_MOICA(session);
        session.bindSlot(slotIdAt(0));
        clearErrors();
        EXPECT_EQ(thrownCode([&] { session.login(std::string(c.pin)); }), c.code);
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{c.message});
        EXPECT_EQ(ScriptedCard::count("login") > 0, c.cardAsked);
        EXPECT_EQ(session.getLoginCount(), 0);
        EXPECT_FALSE(MoicaSession::p11.hasSession());
    }
}

TEST_F(MoicaSessionTest, GuessedPinsAreTurnedAwayBeforeTheyReachTheCard) {
    testpki::ManualPasswordClock clock;
    ScriptedCard::script("slots=2\n");
    MoicaSession lister(-1);
    const PCSCDevice::ListPtr readers = PCSCDevice::refresh_MOICA(lister);
    // One PIN login on the card in reader `position`, as a request makes it;
    // the code it raised, "" when it logged in.
    auto loginOn = [&](int position, const std::string& pin) {
        MoicaSession session(position, slotIdAt(position));
        session.bindCard(readers->at(static_cast<size_t>(position))->card());
        const std::string code = thrownCode([&] { session.login(pin); });
        if (code.empty()) session.logout(pin);
        return code;
    };
    const std::string right = "123456", wrong = "111111";
    const std::string guesser = "http://localhost:8000";
    {
        PasswordGuard::Requester page(guesser);
        for (int i = 0; i < 20; ++i) loginOn(0, wrong);
        EXPECT_EQ(ScriptedCard::count("login"), 5u);
        clearErrors();
        // Refused without asking the card, the right PIN too, until the back-off ends.
        EXPECT_EQ(loginOn(0, right), "EM0006");
        EXPECT_EQ(lastError(), "密碼錯誤次數過多，請於1秒後再試:IC card " + readers->at(0)->_moicaId);
        EXPECT_EQ(ScriptedCard::count("login"), 5u);
        // Another card is counted on its own.
        EXPECT_EQ(loginOn(1, right), "");
    }
    {
        // Another page, and local programs, are served at once.
        PasswordGuard::Requester page("http://127.0.0.1:5173");
        EXPECT_EQ(loginOn(0, right), "");
    }
    EXPECT_EQ(loginOn(0, right), "");
    EXPECT_EQ(ScriptedCard::count("login"), 8u);

    PasswordGuard::Requester page(guesser);
    clock.advance(std::chrono::seconds(1));
    // One more try after the back-off; wrong, it doubles the wait.
    EXPECT_EQ(loginOn(0, wrong), "EM0006");
    EXPECT_EQ(loginOn(0, right), "EM0006");
    EXPECT_EQ(lastError(), "密碼錯誤次數過多，請於2秒後再試:IC card " + readers->at(0)->_moicaId);
    EXPECT_EQ(ScriptedCard::count("login"), 9u);
    clock.advance(std::chrono::seconds(2));
    // The right PIN ends it all.
    EXPECT_EQ(loginOn(0, right), "");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(loginOn(0, wrong), "EM0006");
    EXPECT_EQ(ScriptedCard::count("login"), 14u);
}

TEST_F(MoicaSessionTest, NestedPinLoginsShareOneCardSession) {
    MoicaSession session(0);
    PCSCDevice::refresh_MOICA(session);
    session.bindSlot(slotIdAt(0));
    const std::string pin = "123456";
    ASSERT_EQ(session.login(pin), 0);
    ASSERT_EQ(session.login(pin), 0);
    ASSERT_EQ(session.login(pin), 0);
    EXPECT_EQ(ScriptedCard::count("open"), 1u);
    EXPECT_EQ(ScriptedCard::count("login"), 1u);
    session.logout(pin);
    session.logout(pin);
    EXPECT_TRUE(MoicaSession::p11.hasSession());
    session.logout(pin);
    EXPECT_FALSE(MoicaSession::p11.hasSession());
    EXPECT_EQ(ScriptedCard::count("close"), 1u);
    session.logout(pin);  // one too many: no effect, and the next login counts from 1 again
    ASSERT_EQ(session.login(pin), 0);
    EXPECT_EQ(session.getLoginCount(), 1);
    session.logout(pin);
    EXPECT_FALSE(MoicaSession::p11.hasSession());
}

TEST_F(MoicaSessionTest, AnObjectClosesOnlyTheSessionItOpened) {
    const std::string pin = "123456";
    MoicaSession owner(0);
    PCSCDevice::refresh_MOICA(owner);
    owner.bindSlot(slotIdAt(0));
    ASSERT_EQ(owner.login(pin), 0);
    {
        MoicaSession nested(0, slotIdAt(0));
        EXPECT_EQ(nested.login(), CardKit::SESSION_EXISTS);
        EXPECT_EQ(nested.logout(), CardKit::NO_SESSION);
    }
    // Neither the nested logout nor its destructor took the owner's session.
    EXPECT_TRUE(MoicaSession::p11.hasSession());
    EXPECT_EQ(ScriptedCard::count("close"), 0u);
    owner.logout(pin);
    EXPECT_FALSE(MoicaSession::p11.hasSession());

    // An object that goes with its session open closes it and lets the card
    // go, so another thread can use it.
    {
        MoicaSession leaving(0, slotIdAt(0));
        ASSERT_EQ(leaving.login(), 0u);
    }
    EXPECT_FALSE(MoicaSession::p11.hasSession());
    const CK_SLOT_ID first = slotIdAt(0);
    auto other = std::async(std::launch::async, [&] {
        MoicaSession session(0, first);
        int rc = session.login(pin);
        session.logout(pin);
        return rc;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
}

TEST_F(MoicaSessionTest, LoadFailureThrowsUnlessTheCallerToleratesIt) {
    MoicaSession::configure("/nonexistent/zav/", "libno_such_module.so");
    EXPECT_EQ(MoicaSession::modulePath(), "libno_such_module.so");
    EXPECT_EQ(thrownCode([] { MoicaSession session(0); }), "ES0008");
    EXPECT_EQ(lastError(), "讀取 HISECURE LIB 失敗, Error Code=DA000005");
    // The failed object leaves nothing counted: the next one tries again.
    EXPECT_EQ(MoicaSession::opened(), 0);
    EXPECT_EQ(thrownCode([] { MoicaSession session(3); }), "ES0008");

    {
        MoicaSession tolerant(-1);
        EXPECT_EQ(MoicaSession::opened(), 1);
        EXPECT_EQ(thrownCode([&] { PCSCDevice::refresh_MOICA(tolerant); }), "EM0066");
        // The kit's own code stays on the error list.
        EXPECT_EQ(lastError(), Message::format("無任何smartcard讀卡機副程式(PCSC):%x",
                                               static_cast<unsigned>(CardKit::NOT_LOADED)));
        // A card request made while a tolerant object holds the failed load
        // still learns that the module is missing.
        EXPECT_EQ(thrownCode([] { MoicaSession session(0); }), "ES0008");
        EXPECT_EQ(MoicaSession::opened(), 1);
        // Once a module can be loaded, the card request loads it itself.
        ScriptedCard::select();
        MoicaSession card(0);
        EXPECT_EQ(MoicaSession::opened(), 2);
        EXPECT_NO_THROW(PCSCDevice::refresh_MOICA(card));
        MoicaSession::configure("/nonexistent/zav/", "libno_such_module.so");
    }
    EXPECT_EQ(MoicaSession::opened(), 0);

    ScriptedCard::select();
    MoicaSession loaded(-1);
    EXPECT_FALSE(MoicaSession::_p11Name.empty());
    // The description is the one of the module first loaded in this process.
    CardKit::Handle probe;
    ASSERT_EQ(CardKit::InitLibrary(MoicaSession::_p11Name, probe), 0u);
    char text[33];
    unsigned long len = sizeof text;
    ASSERT_EQ(CardKit::GetLibraryDesc(probe, text, len), 0u);
    EXPECT_EQ(MoicaSession::_p11Desc, std::string(text, len));
    EXPECT_FALSE(MoicaSession::_p11Desc.empty());
}

TEST_F(MoicaSessionTest, ModuleSearchOrder) {
    testpki::TempDir dir("zavsearch");
    const std::string installed = dir.mkdir("install") + "/";
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    std::string back(previous);
    std::free(previous);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const struct {
        bool local, install;
        std::string expected;
    } cases[] = {
        {false, false, "libcard.so"},
        {false, true, installed + "libcard.so"},
        {true, true, "./lib/libcard.so"},
        {true, false, "./lib/libcard.so"},
    };
    for (const auto& c : cases) {
        std::remove("lib/libcard.so");
        std::remove((installed + "libcard.so").c_str());
        if (c.local) testpki::writeFile(dir.mkdir("lib") + "/libcard.so", "x");
        if (c.install) testpki::writeFile(installed + "libcard.so", "x");
        MoicaSession::configure(installed, "libcard.so");
        EXPECT_EQ(MoicaSession::modulePath(), c.expected) << c.local << c.install;
    }
    // A folder given without its slash still names the folder.
    MoicaSession::configure(installed.substr(0, installed.size() - 1), "libcard.so");
    EXPECT_EQ(MoicaSession::modulePath(), "./lib/libcard.so");
    MoicaSession::configure("", "");
#if defined(__APPLE__)
    EXPECT_EQ(MoicaSession::moduleName(), "libHicos_p11v1.dylib");
#else
    EXPECT_EQ(MoicaSession::moduleName(), "p11-kit-proxy.so");
#endif
    EXPECT_EQ(MoicaSession::moduleFolder(), "/usr/local/lib/");
    ASSERT_EQ(chdir(back.c_str()), 0);
}

}  // namespace
