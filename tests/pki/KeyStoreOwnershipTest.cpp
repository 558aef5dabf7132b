// A key store that another account could change is not used, as ssh treats
// ~/.ssh: the key store folder, a user's folder, a key file, the partner
// file, and the folder a linked key file really lies in. Each refusal names
// the path and the fix on the console; fixing it is enough to be served
// again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/ServiceError.h"
#include "pki/KeyStoreFolder.h"
#include "pki/KeyStoreListing.h"
#include "pki/Pkcs12File.h"
#include "pki/fixtures/KeyStoreFixture.h"

using testpki::KeyStoreFixture;
using testpki::thrownCode;

namespace {

namespace fs = std::filesystem;

// What a request reads of the store, each on its own.
struct Reader {
    const char* what;
    std::function<void(KeyStoreFixture&)> read;
};

const Reader READERS[] = {
    {"user scan", [](KeyStoreFixture& store) { store.keyStore().scanUsers(); }},
    {"key file",
     [](KeyStoreFixture& store) {
         const auto& alice = store.user("alice");
         Pkcs12File::open(store.keyStore(), alice.authPath, alice.password);
     }},
    {"partner scan", [](KeyStoreFixture& store) { store.keyStore().scanPartners(); }},
};

}  // namespace

TEST(KeyStoreOwnership, WhatOthersMayChangeIsRefusedWithThePathAndTheFix) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        // Makes one place of `store` changeable by others; returns that place.
        std::function<std::string(KeyStoreFixture&)> spoil;
        const char* fix;  // what the console says to do, before the path
        // The readers that are refused (the others still work).
        std::vector<std::string> refused;
        bool needsRoot;
    } cases[] = {
        {"key store folder writable by everyone",
         [](KeyStoreFixture& s) {
             ::chmod(s.folder().c_str(), 0777);
             return s.folder();
         },
         "chmod 700 ",
         {"user scan", "key file", "partner scan"},
         false},
        {"key store folder writable by its group",
         [](KeyStoreFixture& s) {
             ::chmod(s.folder().c_str(), 0770);
             return s.folder();
         },
         "chmod 700 ",
         {"user scan", "key file", "partner scan"},
         false},
        {"user folder writable by everyone",
         [](KeyStoreFixture& s) {
             const std::string folder = s.folder() + "/alice";
             ::chmod(folder.c_str(), 0777);
             return folder;
         },
         "chmod 700 ",
         {"key file"},
         false},
        {"key file writable by everyone",
         [](KeyStoreFixture& s) {
             ::chmod(s.user("alice").authPath.c_str(), 0666);
             return s.user("alice").authPath;
         },
         "chmod 600 ",
         {"key file"},
         false},
        {"key file writable by its group",
         [](KeyStoreFixture& s) {
             ::chmod(s.user("alice").authPath.c_str(), 0620);
             return s.user("alice").authPath;
         },
         "chmod 600 ",
         {"key file"},
         false},
        {"partner file writable by everyone",
         [](KeyStoreFixture& s) {
             ::chmod(s.tpPath().c_str(), 0646);
             return s.tpPath();
         },
         "chmod 600 ",
         {"partner scan"},
         false},
        {"key file behind a link, in a folder everyone may write",
         [](KeyStoreFixture& s) {
             const std::string elsewhere = s.scratch().mkdir("shared");
             ::chmod(elsewhere.c_str(), 0777);
             const std::string target = elsewhere + "/auth.pfx";
             fs::rename(s.user("alice").authPath, target);
             fs::create_symlink(target, s.user("alice").authPath);
             return elsewhere;
         },
         "chmod 700 ",
         {"key file"},
         false},
        {"key file of another account",
         [](KeyStoreFixture& s) {
             EXPECT_EQ(::chown(s.user("alice").authPath.c_str(), 65534, 65534), 0);
             return s.user("alice").authPath;
         },
         "chown ",
         {"key file"},
         true},
        {"user folder of another account",
         [](KeyStoreFixture& s) {
             const std::string folder = s.folder() + "/alice";
             EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
             return folder;
         },
         "chown ",
         {"key file"},
         true},
        {"partner file of another account",
         [](KeyStoreFixture& s) {
             EXPECT_EQ(::chown(s.tpPath().c_str(), 65534, 65534), 0);
             return s.tpPath();
         },
         "chown ",
         {"partner scan"},
         true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;  // only root can give a file away
        KeyStoreFixture store;
        store.addUser("alice", "alice-pass");
        const std::string place = c.spoil(store);
        for (const Reader& reader : READERS) {
            SCOPED_TRACE(std::string(c.what) + ", " + reader.what);
            const bool refused =
                std::find(c.refused.begin(), c.refused.end(), reader.what) != c.refused.end();
            testpki::errorList().clear();
            testing::internal::CaptureStdout();
            const std::string code = thrownCode([&] { reader.read(store); });
            const std::string console = testing::internal::GetCapturedStdout();
            EXPECT_EQ(code, refused ? "EM0068" : "");
            if (!refused) continue;
            // chmod names the place itself; chown comes with the account to give it to.
            const std::string fix = std::string(c.fix) == "chown " ? "chown " : c.fix + place;
            EXPECT_NE(console.find(place + " is not used"), std::string::npos) << console.substr(0, 3000);
            EXPECT_NE(console.find(fix), std::string::npos) << console.substr(0, 3000);
            ASSERT_EQ(testpki::errorList().size(), 2u);
            EXPECT_EQ(testpki::errorList()[0], "憑證無法讀取, 無讀取權限:" + place);
            EXPECT_EQ(testpki::errorList()[1].rfind("Key store ", 0), 0u) << testpki::errorList()[1];
        }
    }
}

// A user whose folder others may change is not listed; with its folder put
// right it is listed and used again.
TEST(KeyStoreOwnership, AUserFolderOthersMayChangeIsNotListedUntilFixed) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "alice-pass");
    store.addUser("bob", "bob-pass");
    const std::string folder = store.folder() + "/alice";
    ::chmod(folder.c_str(), 0757);
    std::string text;
    testing::internal::CaptureStdout();
    KeyStoreListing::listUsers(text, store.keyStore());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "[{\"filename\":\"bob\"}]");
    EXPECT_NE(console.find("Key store folder " + folder +
                           " is not used: writable by everyone; fix: chmod 700 " + folder),
              std::string::npos)
        << console.substr(0, 3000);

    ::chmod(folder.c_str(), 0755);
    text.clear();
    KeyStoreListing::listUsers(text, store.keyStore());
    EXPECT_NE(text.find("\"alice\""), std::string::npos) << text;
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), alice.authPath, alice.password); }), "");
}
