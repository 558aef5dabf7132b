#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "pki/KeyFileBackup.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PartnerEntry.h"
#include "pki/Pkcs12File.h"
#include "pki/UserEntry.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using testpki::KeyStoreFixture;
using testpki::TestCert;
using testpki::thrownCode;
using testpki::UserFiles;

namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Names in `folder` other than those listed: leftovers of a write.
std::set<std::string> strayFiles(const std::string& folder, const std::set<std::string>& expected) {
    std::set<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!expected.count(name)) stray.insert(name);
    }
    return stray;
}

// True when `store` alone lets `leaf` verify.
bool storeVerifies(X509_STORE* store, X509* leaf) {
    ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) return false;
    bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

std::string pkcs12WithoutCertificate(const TestCert& owner, const std::string& password) {
    ossl::Pkcs12Ptr p12(
        PKCS12_create(password.c_str(), nullptr, owner.pkey(), nullptr, nullptr, 0, 0, 0, 0, 0));
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// A certificate whose outer signature algorithm is an identifier nobody knows.
TestCert unknownSignatureAlgorithm(const TestCert& issuer) {
    TestCert cert = testpki::makeLeaf("Odd Algorithm", issuer);
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, cert.x509());
    X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_txt2obj("1.3.6.1.4.1.55555.1.2", 1), V_ASN1_NULL,
                    nullptr);
    return cert;
}

}  // namespace

TEST(Pkcs12File, OpeningReportsEachFailureWithItsCodeAndPath) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "right pin", UserFiles::AuthOnly);
    const std::string valid = testpki::readFile(alice.authPath);
    const TestCert odd = unknownSignatureAlgorithm(store.root);
    const std::string dir = store.scratch().mkdir("cases");

    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;  // creates the file at the path
        std::string password;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "right pin", "EM0004", "憑證不存在:"},
        {"owner may not read",
         [&](const std::string& p) {
             testpki::writeFile(p, valid);
             chmod(p.c_str(), 0244);
         },
         "right pin", "EM0068", "憑證無法讀取, 無讀取權限:"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "right pin", "EM0069",
         "憑證無法讀取, 無法開啟檔案:"},
        {"a FIFO nobody writes to", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "right pin",
         "EM0069", "憑證無法讀取, 無法開啟檔案:"},
        {"not PKCS#12", [](const std::string& p) { testpki::writeFile(p, "-----BEGIN nothing-----"); },
         "right pin", "EM0043", "憑證金鑰毀損:"},
        {"empty", [](const std::string& p) { testpki::writeFile(p, ""); }, "right pin", "EM0043",
         "憑證金鑰毀損:"},
        {"cut in half",
         [&](const std::string& p) { testpki::writeFile(p, valid.substr(0, valid.size() / 2)); }, "right pin",
         "EM0043", "憑證金鑰毀損:"},
        {"wrong password", [&](const std::string& p) { testpki::writeFile(p, valid); }, "wrong pin", "EM0006",
         "憑證密碼錯誤:"},
        {"legacy file, wrong password",
         [&](const std::string& p) { testpki::writePkcs12(p, alice.auth, {&store.root}, "right pin", true); },
         "wrong pin", "EM0006", "憑證密碼錯誤:"},
        {"certificates only, opened with a password",
         [&](const std::string& p) { testpki::writeCertsPkcs12(p, {&store.root}, "right pin"); }, "right pin",
         "EM0025", "憑證內無金鑰:"},
        {"key without certificate",
         [&](const std::string& p) {
             testpki::writeFile(p, pkcs12WithoutCertificate(alice.auth, "right pin"));
         },
         "right pin", "EM0070", "憑證讀取失敗，憑證尚未發回:"},
        {"unknown signature algorithm",
         [&](const std::string& p) { testpki::writePkcs12(p, odd, {}, "right pin"); }, "right pin", "EM0044",
         "取得憑證簽章演算法失敗:"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir + "/case" + std::to_string(n++) + ".pfx";
        c.make(path);
        testpki::errorList().clear();
        std::unique_ptr<Pkcs12File> opened;
        EXPECT_EQ(thrownCode([&] { opened = Pkcs12File::open(store.keyStore(), path, c.password); }), c.code);
        EXPECT_FALSE(opened);
        EXPECT_EQ(testpki::errorList(), std::vector<std::string>{c.text + path});
    }
}

TEST(Pkcs12File, OpensLegacyAndCurrentFilesIntoTheirParts) {
    KeyStoreFixture store;
    const TestCert leaf =
        testpki::makeLeaf("Opened Leaf", store.root, {"digitalSignature", "dataEncipherment"});
    const TestCert other = testpki::makeCa("Other CA");
    testpki::TempDir dir;
    testpki::writeFile(dir.file("leaf.pem"), leaf.certPem());
    testpki::writeFile(dir.file("leaf.key"), leaf.keyPem());
    testpki::writeFile(dir.file("cas.pem"), store.root.certPem() + other.certPem());
    auto cli = [&](const std::string& options, const std::string& out) {
        int status = -1;
        zavtest::output("openssl pkcs12 -export " + options + " -in " + dir.file("leaf.pem") + " -inkey " +
                            dir.file("leaf.key") + " -certfile " + dir.file("cas.pem") +
                            " -passout pass:pw -out " + out + " 2>&1",
                        &status);
        ASSERT_EQ(status, 0) << options;
    };
    cli("-legacy", dir.file("cli-legacy.p12"));
    cli("", dir.file("cli-current.p12"));
    testpki::writePkcs12(dir.file("lib-legacy.p12"), leaf, {&store.root, &other}, "pw", true);
    testpki::writePkcs12(dir.file("lib-current.p12"), leaf, {&store.root, &other}, "pw", false);

    for (const char* name : {"cli-legacy.p12", "cli-current.p12", "lib-legacy.p12", "lib-current.p12"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<Pkcs12File> file;
        ASSERT_EQ(thrownCode([&] { file = Pkcs12File::open(store.keyStore(), dir.file(name), "pw"); }), "");
        ASSERT_TRUE(file->certificate() && file->privateKey() && file->publicKey());
        EXPECT_EQ(X509_cmp(file->certificate(), leaf.x509()), 0);
        EXPECT_EQ(X509_check_private_key(file->certificate(), file->privateKey()), 1);
        EXPECT_EQ(EVP_PKEY_eq(file->publicKey(), leaf.pkey()), 1);
        EXPECT_EQ(file->signatureAlgorithm(), X509_get_signature_nid(leaf.x509()));
        std::vector<std::string> expected = testpki::serialsOf({&store.root, &other});
        std::vector<std::string> got = testpki::serialsOf(file->certificateList());
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(storeVerifies(file->store(), leaf.x509()));
        EXPECT_EQ(file->path(), dir.file(name));
        EXPECT_EQ(file->password(), "pw");
    }

    // The partner file opens with the empty password although it has no key.
    std::unique_ptr<Pkcs12File> tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    EXPECT_EQ(tp->privateKey(), nullptr);
    EXPECT_EQ(tp->certificate(), nullptr);
    EXPECT_EQ(testpki::serialsOf(tp->certificateList()),
              testpki::serialsOf({&store.root, &store.partnerAuth, &store.partnerConf}));
}

TEST(Pkcs12File, SavedKeyFileOpensWithTheNewPasswordOnly) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "old pin", UserFiles::AuthAndConf, true);
    struct Case {
        const char* label;
        std::string friendlyName;
        std::string expectedName;
    };
    for (const Case& c : std::vector<Case>{{"name from the certificate", "", "alice Auth"},
                                           {"given name", "Given Name", "Given Name"}}) {
        SCOPED_TRACE(c.label);
        const std::string target = store.scratch().file("saved.pfx");
        std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store.keyStore(), alice.authPath, "old pin");
        file->setPassword("new pin's");
        ASSERT_NO_THROW(file->save(target, c.friendlyName));
        EXPECT_EQ(modeOf(target), 0600u);

        int status = -1;
        const std::string out = zavtest::output("openssl pkcs12 -in " + target + " -nodes -passin pass:" +
                                                    zavtest::shellQuote("new pin's") + " 2>/dev/null",
                                                &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find("friendlyName: " + c.expectedName), std::string::npos) << out;
        EXPECT_NE(out.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
        std::vector<ossl::X509Ptr> certs = testpki::pemCertificates(out);
        ASSERT_EQ(certs.size(), 2u);
        EXPECT_EQ(X509_cmp(certs[0].get(), alice.auth.x509()), 0);
        EXPECT_EQ(X509_cmp(certs[1].get(), store.root.x509()), 0);
        zavtest::output("openssl pkcs12 -in " + target + " -nodes -passin pass:old 2>&1", &status);
        EXPECT_NE(status, 0);

        EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), target, "old pin"); }), "EM0006");
        std::unique_ptr<Pkcs12File> back = Pkcs12File::open(store.keyStore(), target, "new pin's");
        EXPECT_EQ(X509_cmp(back->certificate(), alice.auth.x509()), 0);
        EXPECT_EQ(EVP_PKEY_eq(back->privateKey(), alice.auth.pkey()), 1);
        EXPECT_EQ(strayFiles(store.scratch().path(), {"saved.pfx", "morvessa"}), std::set<std::string>{});
    }
}

TEST(Pkcs12File, SavedPartnerFileListsTheSameCertificatesForOpenssl) {
    KeyStoreFixture store;
    const TestCert newcomer = testpki::makeLeaf("New Partner", store.root, {"dataEncipherment"});
    struct Case {
        const char* label;
        std::function<void(Pkcs12File&)> edit;
        std::vector<const TestCert*> expected;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](Pkcs12File&) {}, {&store.root, &store.partnerAuth, &store.partnerConf}},
        {"one added",
         [&](Pkcs12File& f) { f.addTrustCert(newcomer.x509()); },
         {&store.root, &store.partnerAuth, &store.partnerConf, &newcomer}},
        {"all removed",
         [&](Pkcs12File& f) {
             for (const TestCert* c : {&store.root, &store.partnerAuth, &store.partnerConf})
                 f.removeTrustCert(c->x509());
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.writePartnerFile({&store.root, &store.partnerAuth, &store.partnerConf});
        std::unique_ptr<Pkcs12File> tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
        c.edit(*tp);
        ASSERT_EQ(thrownCode([&] { tp->save(store.tpPath(), ""); }), "");
        EXPECT_EQ(modeOf(store.tpPath()), 0600u);

        bool opened = false;
        EXPECT_EQ(testpki::opensslPartnerSerials(store.tpPath(), &opened), testpki::serialsOf(c.expected));
        EXPECT_TRUE(opened);
        EXPECT_EQ(
            testpki::serialsOf(Pkcs12File::open(store.keyStore(), store.tpPath(), "")->certificateList()),
            testpki::serialsOf(c.expected));
    }
}

TEST(Pkcs12File, FailedWriteLeavesTheOldFileIntact) {
    KeyStoreFixture store;
    const TestCert newcomer = testpki::makeLeaf("Never Saved", store.root);
    const std::string original = testpki::readFile(store.tpPath());
    const std::string folderTarget = store.scratch().mkdir("a-folder");
    struct Case {
        const char* label;
        std::string target;
        bool failHalfWay;
    };
    const std::vector<Case> cases = {
        {"write stops half way", store.tpPath(), true},
        {"target is a folder", folderTarget, false},
        {"target folder missing", store.scratch().file("missing/TP.pfx"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<Pkcs12File> tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
        tp->addTrustCert(newcomer.x509());
        testpki::errorList().clear();
        store.faults().failWritesUnder(c.failHalfWay ? "/" : "");
        const std::string code = thrownCode([&] { tp->save(c.target, ""); });
        store.faults().failWritesUnder("");
        EXPECT_EQ(code, "EM0096");
        EXPECT_EQ(testpki::errorList(), std::vector<std::string>{"檔案無寫入權限:" + c.target});
        EXPECT_EQ(testpki::readFile(store.tpPath()), original);
        EXPECT_TRUE(fs::is_directory(folderTarget));
        EXPECT_EQ(strayFiles(store.folder(), {"TP.pfx"}), std::set<std::string>{});
        EXPECT_EQ(strayFiles(store.scratch().path(), {"morvessa", "a-folder"}), std::set<std::string>{});
    }

    // A backup copy that fails half way says so and leaves its target alone.
    const std::string backup = store.scratch().file("backup");
    testpki::writeFile(backup, "older backup");
    AtomicFile::Faults fullDisk;
    fullDisk.stopsHalfWay = [](const std::string&) { return true; };
    const bool copied = KeyFileBackup::copy(store.tpPath(), backup, &fullDisk);
    EXPECT_FALSE(copied);
    EXPECT_EQ(testpki::readFile(backup), "older backup");
}

TEST(KeyFileBackup, PathAndCopy) {
    KeyStoreFixture store;
    auto stamp = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
        return std::string(text);
    };
    const std::string before = stamp();
    const std::string backup = KeyFileBackup::pathFor(store.tpPath());
    const std::string after = stamp();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        backup, m,
        std::regex(std::regex_replace(store.tpPath(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   R"(\.(\d{14}))")))
        << backup;
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());

    EXPECT_TRUE(KeyFileBackup::copy(store.tpPath(), backup));
    EXPECT_EQ(testpki::readFile(backup), testpki::readFile(store.tpPath()));
    EXPECT_EQ(modeOf(backup), 0600u);

    struct Case {
        const char* label;
        std::string source, target;
    };
    for (const Case& c :
         std::vector<Case>{{"missing source", store.scratch().file("nothing"), store.scratch().file("t1")},
                           {"source is a folder", store.folder(), store.scratch().file("t2")},
                           {"target folder missing", store.tpPath(), store.scratch().file("no/t3")}}) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(KeyFileBackup::copy(c.source, c.target));
        EXPECT_FALSE(fs::exists(c.target));
    }
}

TEST(Pkcs12File, PasswordWithANulOpensNothing) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "Al1ce-PIN-77");
    // The part before the NUL is the real password: it must not open the file.
    EXPECT_EQ(thrownCode([&] {
                  Pkcs12File::open(store.keyStore(), alice.authPath, std::string("Al1ce-PIN-77\0zz", 15));
              }),
              "EM0006");
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), alice.authPath, "Al1ce-PIN-77"); }), "");
}

TEST(Pkcs12File, SaveRespectsTheTargetAndFollowsLinks) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "old pin", UserFiles::Single);

    // A key file the user made read-only stays as it is, even for root.
    const std::string readOnly = store.scratch().file("read-only.pfx");
    fs::copy_file(alice.authPath, readOnly);
    fs::permissions(readOnly, fs::perms::owner_read, fs::perm_options::replace);
    const std::string before = testpki::readFile(readOnly);
    std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store.keyStore(), readOnly, "old pin");
    file->setPassword("new pin");
    testpki::errorList().clear();
    EXPECT_EQ(thrownCode([&] { file->save(readOnly, ""); }), "EM0096");
    EXPECT_EQ(testpki::errorList(), std::vector<std::string>{"檔案無寫入權限:" + readOnly});
    EXPECT_EQ(testpki::readFile(readOnly), before);
    EXPECT_EQ(modeOf(readOnly), 0400u);

    // Through a link the file it names gets the new password; the link stays
    // a link, so the key is never split between two files.
    const std::string real = store.scratch().file("real.pfx");
    const std::string link = store.scratch().file("link.pfx");
    fs::copy_file(alice.authPath, real);
    fs::create_symlink(real, link);
    file = Pkcs12File::open(store.keyStore(), link, "old pin");
    file->setPassword("new pin");
    ASSERT_NO_THROW(file->save(link, ""));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), real, "new pin"); }), "");
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), link, "new pin"); }), "");
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), real, "old pin"); }), "EM0006");
}

TEST(KeyFileBackup, NeverReplacesAnother) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "pin", UserFiles::Single);
    // Earlier backups hold every name of this minute: a new one takes the
    // name of this second with a suffix, and the old ones stay.
    std::set<std::string> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 2; t <= now + 60; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        earlier.insert(alice.authPath + "." + stamp);
        testpki::writeFile(alice.authPath + "." + stamp, "older backup");
    }
    std::string first, second;
    ASSERT_TRUE(KeyFileBackup::make(alice.authPath, first));
    ASSERT_TRUE(KeyFileBackup::make(alice.authPath, second));
    EXPECT_NE(first, second);
    for (const std::string& backup : {first, second}) {
        EXPECT_EQ(earlier.count(backup), 0u) << backup;
        EXPECT_TRUE(std::regex_match(backup, std::regex(".*\\.\\d{14}-\\d+"))) << backup;
        EXPECT_EQ(testpki::readFile(backup), testpki::readFile(alice.authPath));
        EXPECT_EQ(modeOf(backup), 0600u);
    }
    for (const std::string& old : earlier) EXPECT_EQ(testpki::readFile(old), "older backup");
}

TEST(Pkcs12File, TrustListEditsMatchByIssuerAndSerialAndReachTheScan) {
    KeyStoreFixture store;
    const TestCert newCa = testpki::makeCa("Imported CA");
    const TestCert underNewCa = testpki::makeLeaf("Under Imported CA", newCa);
    testpki::CertOrder twinSpec;
    twinSpec.subject = {{"CN", "Same Serial, Other Certificate"}};
    twinSpec.serial = "0x" + X509Parser(store.partnerAuth.x509()).serialHex();
    const TestCert twin = testpki::makeCert(twinSpec);

    std::unique_ptr<Pkcs12File> tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    EXPECT_FALSE(tp->addTrustCert(nullptr));
    EXPECT_FALSE(tp->removeTrustCert(nullptr));
    EXPECT_FALSE(tp->removeTrustCert(newCa.x509()));

    EXPECT_FALSE(storeVerifies(tp->store(), underNewCa.x509()));
    EXPECT_TRUE(tp->addTrustCert(newCa.x509()));
    EXPECT_TRUE(storeVerifies(tp->store(), underNewCa.x509()));
    // Another issuer's certificate with the partner's serial number is
    // another certificate.
    EXPECT_FALSE(tp->removeTrustCert(twin.x509()));
    EXPECT_TRUE(tp->removeTrustCert(store.partnerAuth.x509()));
    tp->save(tp->path(), "");

    auto scannedSerials = [&] {
        std::vector<std::string> serials;
        for (const auto& entry : *store.keyStore().scanPartners()) serials.push_back(entry->serialHex());
        return serials;
    };
    EXPECT_EQ(scannedSerials(), testpki::serialsOf({&store.root, &store.partnerConf, &newCa}));

    std::unique_ptr<Pkcs12File> again = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    EXPECT_TRUE(again->removeTrustCert(newCa.x509()));
    EXPECT_FALSE(again->removeTrustCert(newCa.x509()));
    again->save(again->path(), "");
    EXPECT_EQ(scannedSerials(), testpki::serialsOf({&store.root, &store.partnerConf}));
}

TEST(KeyStoreFolder, UserScanFindsUsersByTheirFiles) {
    KeyStoreFixture store;
    store.addUser("alice", "1", UserFiles::AuthAndConf);
    store.addUser("bob", "2", UserFiles::AuthOnly);
    store.addUser("carol", "3", UserFiles::Single);
    store.addUser("dave", "4", UserFiles::ConfOnly);
    testpki::writeFile(store.folder() + "/erin", "a plain file");
    store.scratch().mkdir("morvessa/empty");

    UserListPtr users = store.keyStore().scanUsers();
    EXPECT_EQ(store.keyStore().latestUsers(), users);
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& entry : *users)
        found[entry->userName()] = {entry->authPath(), entry->confPath(), entry->tpPath()};
    std::map<std::string, std::vector<std::string>> expected;
    for (const char* name : {"alice", "bob", "carol"})
        expected[name] = {store.user(name).authPath, store.user(name).confPath, store.tpPath()};
    EXPECT_EQ(found, expected);
}

TEST(KeyStoreFolder, PartnerFileIsProvisionedFromTheWorkingFolderOrItsParent) {
    const TestCert shippedRoot = testpki::makeCa("Shipped Root");
    const std::string shipped = testpki::pkcs12Bytes(nullptr, {&shippedRoot}, "", false, false);
    struct Case {
        const char* label;
        const char* sourceFolder;  // under the scratch folder; null: nowhere
        bool userScan;
    };
    const std::vector<Case> cases = {
        {"working folder, user scan", "work", true}, {"working folder, partner scan", "work", false},
        {"parent folder, user scan", ".", true},     {"parent folder, partner scan", ".", false},
        {"nowhere, user scan", nullptr, true},       {"nowhere, partner scan", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyStoreFixture store(false);
        store.addUser("alice", "1");
        const std::string work = store.scratch().mkdir("work");
        if (c.sourceFolder)
            testpki::writeFile(store.scratch().file(std::string(c.sourceFolder) + "/TP.pfx"), shipped);
        testpki::ScopedWorkingFolder cwd(work);
        testpki::errorList().clear();
        const std::string code = thrownCode([&] {
            if (c.userScan)
                store.keyStore().scanUsers();
            else
                store.keyStore().scanPartners();
        });
        if (!c.sourceFolder) {
            EXPECT_EQ(code, "EM0020");
            EXPECT_EQ(testpki::errorList(),
                      std::vector<std::string>{"Can't Find TP.pfx : " + store.scratch().path() + "/TP.pfx"});
            EXPECT_FALSE(fs::exists(store.tpPath()));
            continue;
        }
        EXPECT_EQ(code, "");
        EXPECT_EQ(testpki::readFile(store.tpPath()), shipped);
        std::vector<std::string> serials;
        for (const auto& entry : *store.keyStore().scanPartners()) serials.push_back(entry->serialHex());
        EXPECT_EQ(serials, testpki::serialsOf({&shippedRoot}));
    }

    // Without any user sub-folder the user scan has no reason to look.
    KeyStoreFixture empty(false);
    testpki::ScopedWorkingFolder cwd(empty.scratch().mkdir("work"));
    UserListPtr users;
    EXPECT_EQ(thrownCode([&] { users = empty.keyStore().scanUsers(); }), "");
    EXPECT_TRUE(users && users->empty());
    EXPECT_EQ(thrownCode([&] { empty.keyStore().scanPartners(); }), "EM0020");
}

TEST(KeyStoreFolder, PartnerFileIsCopiedOnlyFromAFileNoOtherUserControls) {
    const TestCert shippedRoot = testpki::makeCa("Shipped Root");
    const std::string shipped = testpki::pkcs12Bytes(nullptr, {&shippedRoot}, "", false, false);
    // How the candidate in the working folder is made; the parent folder
    // holds a good one when `parentToo`.
    struct Case {
        const char* label;
        std::function<void(const std::string& path, const std::string& elsewhere)> make;
        const char* refusal;  // null: copied
    };
    const std::vector<Case> cases = {
        {"owner-only",
         [&](const std::string& p, const std::string&) {
             testpki::writeFile(p, shipped);
             ::chmod(p.c_str(), 0600);
         },
         nullptr},
        {"readable by all, writable by its owner",
         [&](const std::string& p, const std::string&) {
             testpki::writeFile(p, shipped);
             ::chmod(p.c_str(), 0644);
         },
         nullptr},
        {"writable by the group",
         [&](const std::string& p, const std::string&) {
             testpki::writeFile(p, shipped);
             ::chmod(p.c_str(), 0664);
         },
         "writable by others"},
        {"writable by anyone",
         [&](const std::string& p, const std::string&) {
             testpki::writeFile(p, shipped);
             ::chmod(p.c_str(), 0606);
         },
         "writable by others"},
        {"a link to a good file",
         [&](const std::string& p, const std::string& elsewhere) {
             testpki::writeFile(elsewhere, shipped);
             ::chmod(elsewhere.c_str(), 0600);
             ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
         },
         "a symbolic link, not a regular file"},
        {"a folder", [&](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); },
         "not a regular file"},
        {"owned by another user",
         [&](const std::string& p, const std::string&) {
             testpki::writeFile(p, shipped);
             ::chmod(p.c_str(), 0644);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         },
         "owned by another user"},
    };
    for (bool parentToo : {false, true}) {
        for (const Case& c : cases) {
            if (std::string(c.label) == "owned by another user" && ::geteuid() != 0)
                continue;  // only root can give a file away
            SCOPED_TRACE(std::string(c.label) + (parentToo ? ", a good file in the parent" : ""));
            KeyStoreFixture store(false);
            store.addUser("alice", "1");
            const std::string work = store.scratch().mkdir("work");
            const std::string candidate = work + "/TP.pfx";
            c.make(candidate, store.scratch() / "elsewhere.pfx");
            const TestCert parentRoot = testpki::makeCa("Parent Root");
            if (parentToo) testpki::writePkcs12(store.scratch() / "TP.pfx", parentRoot, {}, "", false, false);
            testpki::ScopedWorkingFolder cwd(work);
            testpki::errorList().clear();
            testing::internal::CaptureStdout();
            const std::string code = thrownCode([&] { store.keyStore().scanPartners(); });
            const std::string console = testing::internal::GetCapturedStdout();
            if (!c.refusal) {
                EXPECT_EQ(code, "");
                EXPECT_EQ(testpki::readFile(store.tpPath()), shipped);
                EXPECT_EQ(console.find("Skip TP Cert. candidate"), std::string::npos) << console;
                continue;
            }
            EXPECT_NE(console.find("Skip TP Cert. candidate " + candidate + " : " + c.refusal + "\n"),
                      std::string::npos)
                << console;
            if (parentToo) {
                EXPECT_EQ(code, "");
                EXPECT_EQ(testpki::readFile(store.tpPath()), testpki::readFile(store.scratch() / "TP.pfx"));
            } else {
                EXPECT_EQ(code, "EM0020");
                EXPECT_FALSE(fs::exists(store.tpPath()));
            }
        }
    }
}

TEST(KeyStoreFolder, PartnerScanKeepsTheFirstCertificateOfEachSerial) {
    KeyStoreFixture store;
    testpki::CertOrder twinSpec;
    twinSpec.subject = {{"CN", "Later Twin"}};
    twinSpec.serial = "0x" + X509Parser(store.partnerAuth.x509()).serialHex();
    twinSpec.keyUsage = {"dataEncipherment"};
    const TestCert twin = testpki::makeCert(twinSpec);
    store.writePartnerFile({&store.root, &store.partnerAuth, &twin, &store.partnerConf});

    PartnerListPtr partners = store.keyStore().scanPartners();
    EXPECT_EQ(store.keyStore().latestPartners(), partners);
    const std::vector<const TestCert*> expected = {&store.root, &store.partnerAuth, &store.partnerConf};
    ASSERT_EQ(partners->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const PartnerEntry& entry = *(*partners)[i];
        const X509Parser parser(expected[i]->x509());
        SCOPED_TRACE(parser.subjectCN());
        EXPECT_EQ(X509_cmp(entry.certificate(), expected[i]->x509()), 0);
        EXPECT_EQ(EVP_PKEY_eq(entry.publicKey(), expected[i]->pkey()), 1);
        EXPECT_EQ(entry.path(), store.tpPath());
        EXPECT_EQ(entry.serialHex(), parser.serialHex());
        EXPECT_EQ(entry.subjectRevLine(), parser.subjectRevLine());
        EXPECT_EQ(entry.subjectCN(), parser.subjectCN());
        EXPECT_EQ(entry.notBefore(), parser.notBefore());
        EXPECT_EQ(entry.notAfter(), parser.notAfter());
        EXPECT_EQ(entry.isCA(), expected[i] == &store.root);
        EXPECT_EQ(entry.digitalSignature(), expected[i] == &store.partnerAuth);
        EXPECT_EQ(entry.dataEncipherment(), expected[i] == &store.partnerConf);
    }
}

TEST(KeyStoreFolder, IsMorvessaUnderHomeUnlessSet) {
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/zav-test-user", 1);
    struct Case {
        std::string setting, sub1, sub2, expected;
    };
    const std::vector<Case> cases = {
        {"", "", "", "/home/zav-test-user/morvessa"},
        {"", "alice", "Auth_alice.pfx", "/home/zav-test-user/morvessa/alice/Auth_alice.pfx"},
        {"/srv/keys/", "", "", "/srv/keys"},
        {"/srv/keys", "", "TP.pfx", "/srv/keys/TP.pfx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " | " + c.sub1 + " | " + c.sub2);
        Settings settings;
        settings.keyStoreFolder = c.setting;
        PasswordGuard guard;
        const KeyStoreFolder folder(settings, guard);
        EXPECT_EQ(folder.pathTo(c.sub1, c.sub2), c.expected);
    }
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

namespace {

// Whether `password` opens the PKCS#12 file at `path`, read without the key
// store (which would put its folder right first).
bool macVerifies(const std::string& path, const std::string& password) {
    const std::string bytes = testpki::readFile(path);
    const unsigned char* der = reinterpret_cast<const unsigned char*>(bytes.data());
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &der, static_cast<long>(bytes.size())));
    const bool verifies = p12 && PKCS12_verify_mac(p12.get(), password.c_str(), -1) == 1;
    ERR_clear_error();
    return verifies;
}

}  // namespace

TEST(Pkcs12File, FilesSavedTogetherOpenUnderOnePasswordAfterACrashAnywhere) {
    using Crash = AtomicFile::CrashPoint;
    using testpki::KeyFileLinks;
    const struct {
        const char* what;
        Crash point;
        bool changed;  // the new password opens both files afterwards, else the old one
    } points[] = {
        {"no crash", Crash::NONE, true},
        {"before the journal", Crash::AFTER_TEMPORARIES, false},
        {"after the journal", Crash::AFTER_JOURNAL, true},
        {"between the renames", Crash::AFTER_FIRST_RENAME, true},
        {"before the journal is removed", Crash::AFTER_RENAMES, true},
    };
    for (KeyFileLinks links : {KeyFileLinks::None, KeyFileLinks::OneFolder, KeyFileLinks::TwoFolders,
                               KeyFileLinks::LinkToLink, KeyFileLinks::UserFolder}) {
        SCOPED_TRACE(testpki::nameOf(links));
        KeyStoreFixture store;
        store.addUser("carol", "pin 0", UserFiles::AuthAndConf);
        const testpki::KeyStoreUser& user = store.linkKeyFiles("carol", links);
        const std::string userFolder = AtomicFile::parentFolder(user.authPath);
        std::string current = "pin 0";
        int round = 0;
        for (const auto& c : points) {
            // The folders are put right by the next open of a file (here the
            // conf file's, as a decrypt request would), or at start-up.
            for (bool atStartUp : {false, true}) {
                SCOPED_TRACE(std::string(c.what) +
                             (atStartUp ? ", recovered at start-up" : ", recovered on open"));
                const std::string next = "pin " + std::to_string(++round);
                {
                    // Files opened through a key store whose writes stop at the point.
                    AtomicFile::Faults crash;
                    crash.crashAt = c.point;
                    const KeyStoreFolder crashing(store.settings(), store.guard(), nullptr, crash);
                    std::unique_ptr<Pkcs12File> auth = Pkcs12File::open(crashing, user.authPath, current);
                    std::unique_ptr<Pkcs12File> conf = Pkcs12File::open(crashing, user.confPath, current);
                    auth->setPassword(next);
                    conf->setPassword(next);
                    const std::string code = thrownCode([&] {
                        Pkcs12File::saveTogether({auth.get(), conf.get()});
                    });
                    EXPECT_EQ(code, c.point == Crash::NONE ? "" : "EM0096");
                }
                if (atStartUp) {
                    store.keyStore().recover();
                    for (const std::string& path : {user.confPath, user.authPath})
                        EXPECT_TRUE(macVerifies(path, c.changed ? next : current)) << path;
                }
                for (const std::string& path : {user.confPath, user.authPath}) {
                    for (const std::string& password : {current, next}) {
                        const bool opens =
                            thrownCode([&] { Pkcs12File::open(store.keyStore(), path, password); }).empty();
                        EXPECT_EQ(opens, password == (c.changed ? next : current))
                            << path << " with " << password;
                    }
                }
                if (c.changed) current = next;

                // Links stay links; beside them each file and its backups; no
                // journal and no temporary file anywhere.
                EXPECT_EQ(fs::is_symlink(user.authPath),
                          links != KeyFileLinks::None && links != KeyFileLinks::UserFolder);
                EXPECT_EQ(fs::is_symlink(userFolder), links == KeyFileLinks::UserFolder);
                const std::set<std::string> backups =
                    strayFiles(userFolder, {"Auth_carol.pfx", "Conf_carol.pfx"});
                EXPECT_EQ(backups.size(), 2u * round);
                for (const std::string& name : backups)
                    EXPECT_TRUE(
                        std::regex_match(name, std::regex(R"((Auth|Conf)_carol\.pfx\.\d{14}(-\d+)?)")))
                        << name;
                for (const std::string& folder : user.fileFolders) {
                    std::set<std::string> files;
                    for (const std::string& path : {user.authPath, user.confPath}) {
                        const fs::path real = fs::canonical(path);
                        if (real.parent_path() == fs::canonical(folder))
                            files.insert(real.filename().string());
                    }
                    if (fs::canonical(folder) != fs::canonical(userFolder)) {
                        EXPECT_EQ(strayFiles(folder, files), std::set<std::string>{}) << folder;
                    }
                }
            }
        }
    }
}

TEST(KeyStoreFolder, StartUpRecoveryReachesEveryUserFolderAndWhereTheLinksLead) {
    KeyStoreFixture store;
    const auto& dave = store.addUser("dave", "pin", UserFiles::Single);
    const std::string folder = AtomicFile::parentFolder(dave.authPath);
    testpki::writeFile(folder + "/.dave.pfx.tmpAAAAAA", "half a file");
    testpki::writeFile(store.folder() + "/.TP.pfx.tmpBBBBBB", "half a partner file");
    // A user whose files are links to files elsewhere, and one whose folder
    // is a link: the folders where their files really lie are put right, as
    // far as those files go.
    store.addUser("erin", "pin", UserFiles::AuthAndConf);
    const auto& erin = store.linkKeyFiles("erin", testpki::KeyFileLinks::TwoFolders);
    store.addUser("fay", "pin", UserFiles::AuthAndConf);
    const auto& fay = store.linkKeyFiles("fay", testpki::KeyFileLinks::UserFolder);
    const std::string erinAuth = erin.fileFolders.at(0), erinConf = erin.fileFolders.at(1);
    testpki::writeFile(erinAuth + "/.erin-auth.p12.tmpCCCCCC", "half a file");
    testpki::writeFile(erinConf + "/.erin-conf.p12.tmpDDDDDD", "half a file");
    testpki::writeFile(erinConf + "/.notes.txt.tmpEEEEEE", "someone else's");
    testpki::writeFile(fay.fileFolders.at(0) + "/.Conf_fay.pfx.tmpFFFFFF", "half a file");

    store.keyStore().recover();
    EXPECT_EQ(strayFiles(folder, {"dave.pfx"}), std::set<std::string>{});
    EXPECT_EQ(strayFiles(store.folder(), {"TP.pfx", "dave", "erin", "fay"}), std::set<std::string>{});
    EXPECT_EQ(strayFiles(erinAuth, {"erin-auth.p12"}), std::set<std::string>{});
    EXPECT_EQ(strayFiles(erinConf, {"erin-conf.p12"}), std::set<std::string>{".notes.txt.tmpEEEEEE"});
    EXPECT_EQ(strayFiles(fay.fileFolders.at(0), {"Auth_fay.pfx", "Conf_fay.pfx"}), std::set<std::string>{});
}
