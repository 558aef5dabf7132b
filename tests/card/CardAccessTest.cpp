// The card access on the scripted module: module loading and its failure,
// and where the module is looked for.

#include <unistd.h>

#include <cstdio>

#include "base/Message.h"
#include "card/CardKit.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"
#include "pki/fixtures/KeyStoreFixture.h"

using namespace cardtest;

namespace {

class CardAccessTest : public ScriptedCardTest {
protected:
    void TearDown() override {
        // Later tests load other modules: nothing may stay open.
        EXPECT_FALSE(CardAccess::processKit().hasSession());
    }
};

TEST_F(CardAccessTest, LoadFailureThrowsUnlessTheCallerToleratesIt) {
    CardAccess::configure("/nonexistent/zav/", "libno_such_module.so");
    EXPECT_EQ(CardAccess::modulePath(), "libno_such_module.so");
    EXPECT_EQ(thrownCode([] { CardAccess session(0); }), "ES0008");
    EXPECT_EQ(lastError(), "讀取 HISECURE LIB 失敗, Error Code=DA000005");
    // The failed object leaves nothing counted: the next one tries again.
    EXPECT_EQ(CardAccess::opened(), 0);
    EXPECT_EQ(thrownCode([] { CardAccess session(3); }), "ES0008");

    {
        CardAccess tolerant(-1);
        EXPECT_EQ(CardAccess::opened(), 1);
        EXPECT_EQ(thrownCode([&] { ReaderList::refresh(tolerant); }), "EM0066");
        // The kit's own code stays on the error list.
        EXPECT_EQ(lastError(), Message::format("無任何smartcard讀卡機副程式(PCSC):%x",
                                               static_cast<unsigned>(CardKit::NOT_LOADED)));
        // A card request made while a tolerant object holds the failed load
        // still learns that the module is missing.
        EXPECT_EQ(thrownCode([] { CardAccess session(0); }), "ES0008");
        EXPECT_EQ(CardAccess::opened(), 1);
        // Once a module can be loaded, the card request loads it itself.
        ScriptedCard::select();
        CardAccess card(0);
        EXPECT_EQ(CardAccess::opened(), 2);
        EXPECT_NO_THROW(ReaderList::refresh(card));
        CardAccess::configure("/nonexistent/zav/", "libno_such_module.so");
    }
    EXPECT_EQ(CardAccess::opened(), 0);

    ScriptedCard::select();
    CardAccess loaded(-1);
    EXPECT_FALSE(CardAccess::libraryName().empty());
    // The description is the one of the module first loaded in this process.
    CardKit::Handle probe;
    ASSERT_EQ(CardKit::InitLibrary(CardAccess::libraryName(), probe), 0u);
    char text[33];
    unsigned long len = sizeof text;
    ASSERT_EQ(CardKit::GetLibraryDesc(probe, text, len), 0u);
    EXPECT_EQ(CardAccess::libraryDescription(), std::string(text, len));
    EXPECT_FALSE(CardAccess::libraryDescription().empty());
}

TEST_F(CardAccessTest, ModuleSearchOrder) {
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
        CardAccess::configure(installed, "libcard.so");
        EXPECT_EQ(CardAccess::modulePath(), c.expected) << c.local << c.install;
    }
    // A folder given without its slash still names the folder.
    CardAccess::configure(installed.substr(0, installed.size() - 1), "libcard.so");
    EXPECT_EQ(CardAccess::modulePath(), "./lib/libcard.so");
    CardAccess::configure("", "");
#if defined(__APPLE__)
    EXPECT_EQ(CardAccess::moduleName(), "libHicos_p11v1.dylib");
#else
    EXPECT_EQ(CardAccess::moduleName(), "p11-kit-proxy.so");
#endif
    EXPECT_EQ(CardAccess::moduleFolder(), "/usr/local/lib/");
    ASSERT_EQ(chdir(back.c_str()), 0);
}

}  // namespace
