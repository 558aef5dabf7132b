// The walk of the key store folder is kept while the folder stays as it
// was, so that a folder crowded with other files costs a request nothing;
// every change that matters is still seen by the next scan, made by another
// program behind the service's back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pki/KeyStoreFolder.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"

using testpki::KeyStoreFixture;
using testpki::TestCert;
using testpki::UserFiles;

namespace {

namespace fs = std::filesystem;

// user -> its key files, by name: "Auth_a.pfx" or "Auth_a.pfx Conf_a.pfx".
std::map<std::string, std::string> scanned(const KeyStoreFixture& store) {
    std::map<std::string, std::string> users;
    for (const auto& entry : *store.keyStore().scanUsers()) {
        std::string files = fs::path(entry->authPath()).filename();
        if (entry->confPath() != entry->authPath())
            files += " " + fs::path(entry->confPath()).filename().string();
        users[entry->userName()] = files;
    }
    return users;
}

// Waits (on the clock, not on any work) until the last change of every
// folder is old enough that its time stamps tell any later change apart.
void waitUntilSettled(const std::vector<std::string>& folders) {
    time_t newest = 0;
    for (const std::string& folder : folders) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        newest = std::max(newest, info.st_ctim.tv_sec);
    }
    while (::time(nullptr) <= newest + 3) ::usleep(100 * 1000);
}

}  // namespace

TEST(KeyStoreScan, AnUnchangedFolderIsWalkedOnceAndEveryChangeIsSeen) {
    const std::map<std::string, std::string> before = {{"alice", "Auth_alice.pfx Conf_alice.pfx"},
                                                       {"bob", "Auth_bob.pfx"}};
    const struct {
        const char* what;
        std::function<void(KeyStoreFixture&)> change;
        std::map<std::string, std::string> after;
        bool walksAgain;  // the change is in the key store folder itself
    } cases[] = {
        {"nothing", [](KeyStoreFixture&) {}, before, false},
        {"a user added",
         [](KeyStoreFixture& s) { s.addUser("carol", "carol-pass", UserFiles::Single); },
         {{"alice", "Auth_alice.pfx Conf_alice.pfx"}, {"bob", "Auth_bob.pfx"}, {"carol", "carol.pfx"}},
         true},
        {"a user removed",
         [](KeyStoreFixture& s) { fs::remove_all(s.folder() + "/bob"); },
         {{"alice", "Auth_alice.pfx Conf_alice.pfx"}},
         true},
        {"a user folder renamed",
         [](KeyStoreFixture& s) { fs::rename(s.folder() + "/bob", s.folder() + "/robert"); },
         {{"alice", "Auth_alice.pfx Conf_alice.pfx"}},
         true},
        {"a user folder replaced by a link to one elsewhere",
         [](KeyStoreFixture& s) {
             const std::string elsewhere = s.scratch().path() + "/bob-elsewhere";
             fs::rename(s.folder() + "/bob", elsewhere);
             fs::create_symlink(elsewhere, s.folder() + "/bob");
         },
         before, true},
        {"the authentication file removed, a single file in its place",
         [](KeyStoreFixture& s) {
             const std::string folder = s.folder() + "/alice";
             fs::rename(folder + "/Auth_alice.pfx", folder + "/alice.pfx");
             fs::remove(folder + "/Conf_alice.pfx");
         },
         {{"alice", "alice.pfx"}, {"bob", "Auth_bob.pfx"}},
         false},
        {"a confidentiality file added",
         [](KeyStoreFixture& s) {
             fs::copy_file(s.user("alice").confPath, s.folder() + "/bob/Conf_bob.pfx");
         },
         {{"alice", "Auth_alice.pfx Conf_alice.pfx"}, {"bob", "Auth_bob.pfx Conf_bob.pfx"}},
         false},
        {"the last key file of a user removed",
         [](KeyStoreFixture& s) { fs::remove(s.folder() + "/bob/Auth_bob.pfx"); },
         {{"alice", "Auth_alice.pfx Conf_alice.pfx"}},
         false},
    };

    // Every case on a key store of its own, all settled at once.
    std::vector<std::unique_ptr<KeyStoreFixture>> stores;
    std::vector<std::string> folders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        stores.push_back(std::make_unique<KeyStoreFixture>());
        stores.back()->addUser("alice", "alice-pass");
        stores.back()->addUser("bob", "bob-pass", UserFiles::AuthOnly);
        folders.push_back(stores.back()->folder());
        for (const char* user : {"alice", "bob"}) folders.push_back(stores.back()->folder() + "/" + user);
    }
    waitUntilSettled(folders);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        KeyStoreFixture& store = *stores[i];
        EXPECT_EQ(scanned(store), before);
        const unsigned long walks = store.keyStore().folderWalkCount();
        EXPECT_EQ(scanned(store), before);
        EXPECT_EQ(store.keyStore().folderWalkCount(), walks) << "an unchanged folder was walked again";

        cases[i].change(store);
        EXPECT_EQ(scanned(store), cases[i].after);
        EXPECT_EQ(store.keyStore().folderWalkCount() - walks, cases[i].walksAgain ? 1u : 0u);
    }
}

// A key file replaced behind the service's back is what the next open
// reads, whatever the scans kept: key files themselves are never kept.
TEST(KeyStoreScan, AReplacedKeyFileIsReadAsItIsNow) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "old-pass", UserFiles::AuthOnly);
    ASSERT_EQ(store.keyStore().scanUsers()->size(), 1u);
    const TestCert renewed = testpki::makeLeaf("alice renewed", store.root);
    testpki::writePkcs12(alice.authPath + ".new", renewed, {&store.root}, "new-pass");
    fs::rename(alice.authPath + ".new", alice.authPath);

    const auto users = store.keyStore().scanUsers();
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(
        testpki::thrownCode([&] { Pkcs12File::open(store.keyStore(), (*users)[0]->authPath(), "old-pass"); }),
        "EM0006");
    auto file = Pkcs12File::open(store.keyStore(), (*users)[0]->authPath(), "new-pass");
    EXPECT_EQ(X509Parser(file->certificate()).serialHex(), X509Parser(renewed.x509()).serialHex());
}

// Two key stores in one process (a test's beside the service's, say): each
// lists its own users and partners, and wrong passwords count only in the
// guard of the store they were tried through.
TEST(KeyStoreScan, TwoKeyStoresInOneProcessKeepToThemselves) {
    KeyStoreFixture first, second;
    const auto& alice = first.addUser("alice", "alice-pass");
    second.addUser("bob", "bob-pass", UserFiles::Single);
    second.writePartnerFile({&second.root});
    auto names = [](const UserListPtr& users) {
        std::vector<std::string> out;
        for (const auto& user : *users) out.push_back(user->userName());
        return out;
    };
    const std::vector<std::string> onlyAlice{"alice"}, onlyBob{"bob"};
    EXPECT_EQ(names(first.keyStore().scanUsers()), onlyAlice);
    EXPECT_EQ(names(second.keyStore().scanUsers()), onlyBob);
    EXPECT_EQ(names(first.keyStore().latestUsers()), onlyAlice);
    EXPECT_EQ(first.keyStore().scanPartners()->size(), 3u);
    EXPECT_EQ(second.keyStore().scanPartners()->size(), 1u);
    EXPECT_EQ(first.keyStore().latestPartners()->size(), 3u);

    auto openAlice = [&](const KeyStoreFolder& store, const std::string& password) {
        return testpki::thrownCode([&] { Pkcs12File::open(store, alice.authPath, password); });
    };
    for (int i = 0; i < PasswordGuard::FREE_TRIES; ++i)
        EXPECT_EQ(openAlice(first.keyStore(), "wrong"), "EM0006");
    EXPECT_EQ(openAlice(first.keyStore(), "alice-pass"), "EM0006") << "the back-off began";
    PasswordGuard otherGuard;
    const KeyStoreFolder otherStore(first.settings(), otherGuard);
    EXPECT_EQ(openAlice(otherStore, "alice-pass"), "");
}
