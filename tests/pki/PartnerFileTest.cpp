// The partner file TP.pfx as requests share it: its certificates are
// decrypted once per content, every writer is serialised, and a rewrite that
// dies at any moment leaves the old or the new file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/AtomicFile.h"
#include "pki/KeyStoreFolder.h"
#include "pki/Pkcs12File.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

extern char** environ;

using testpki::KeyStoreFixture;
using testpki::TestCert;
using testpki::thrownCode;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> serialsIn(const KeyStoreFixture& store) {
    return testpki::serialsOf(Pkcs12File::open(store.keyStore(), store.tpPath(), "")->certificateList());
}

// A partner certificate with a given serial number: two of them with serials
// of the same length make partner files of the same size.
TestCert partnerWithSerial(const TestCert& issuer, const std::string& serial) {
    testpki::CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", "Partner Same Size"}};
    certSpec.issuer = &issuer;
    certSpec.ca = false;
    certSpec.keyUsage = {"digitalSignature"};
    certSpec.serial = serial;
    return testpki::makeCert(certSpec);
}

// Rewrites `path` in place (same inode) and gives it back its old
// modification time, as a copy tool within one clock tick would leave it.
void rewriteInPlaceKeepingTime(const std::string& path, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace

TEST(PartnerFile, CertificatesAreDecryptedOncePerContent) {
    KeyStoreFixture store;
    const auto& alice = store.addUser("alice", "alice-pass");
    const std::vector<std::string> original =
        testpki::serialsOf({&store.root, &store.partnerAuth, &store.partnerConf});

    // Two opens of the same bytes: one decryption, and two lists of their own.
    const unsigned long start = Pkcs12File::parseCount();
    auto first = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    const TestCert newcomer = testpki::makeLeaf("Newcomer", store.root);
    first->addTrustCert(newcomer.x509());
    first->removeTrustCert(store.partnerAuth.x509());
    auto second = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    EXPECT_EQ(Pkcs12File::parseCount() - start, 1u);
    EXPECT_EQ(testpki::serialsOf(second->certificateList()), original)
        << "an edit reached another request's list";
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(second->store())), 3);
    EXPECT_EQ(store.keyStore().scanPartners()->size(), 3u);
    EXPECT_EQ(Pkcs12File::parseCount() - start, 1u) << "the scan decrypted the unchanged file again";

    // Key files hold a secret and are decrypted on every open.
    const unsigned long keyStart = Pkcs12File::parseCount();
    for (int i = 0; i < 2; ++i) Pkcs12File::open(store.keyStore(), alice.authPath, alice.password);
    EXPECT_EQ(Pkcs12File::parseCount() - keyStart, 2u);
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), store.tpPath(), "wrong"); }), "EM0006");

    // Our own write is seen at once.
    ASSERT_EQ(thrownCode([&] { first->save(store.tpPath(), ""); }), "");
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &store.partnerConf, &newcomer}));

    // A rewrite by someone else that keeps inode, size and time stamp.
    const TestCert one = partnerWithSerial(store.root, "0x7A01");
    const TestCert two = partnerWithSerial(store.root, "0x7A02");
    store.writePartnerFile({&store.root, &one});
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &one}));
    const std::string replacement = testpki::pkcs12Bytes(nullptr, {&store.root, &two}, "", false, false);
    ASSERT_EQ(replacement.size(), fs::file_size(store.tpPath())) << "the two files must be the same size";
    rewriteInPlaceKeepingTime(store.tpPath(), replacement);
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &two}));

    // A damaged file is reported, not served from what was kept.
    rewriteInPlaceKeepingTime(store.tpPath(), std::string(replacement.size(), 'x'));
    EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), store.tpPath(), ""); }), "EM0043");
}

namespace {

// Waits (on the clock, not on any work) until the file's last change is old
// enough that its time stamps tell any later rewrite apart.
void waitUntilSettled(const std::string& path) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    while (::time(nullptr) <= info.st_ctim.tv_sec + 3) ::usleep(100 * 1000);
}

// A partner certificate whose DER is about `bytes` long (a private
// extension carries the filler).
TestCert bulkyPartner(const TestCert& issuer, size_t bytes) {
    std::string der = "\x04\x84";
    for (int shift = 24; shift >= 0; shift -= 8) der += static_cast<char>((bytes >> shift) & 0xff);
    der += std::string(bytes, 'z');
    testpki::CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", "Bulky Partner"}};
    certSpec.issuer = &issuer;
    certSpec.ca = false;
    certSpec.keyUsage = {"digitalSignature"};
    certSpec.extensions.push_back({"1.3.6.1.4.1.55555.1", "", der, false});
    return testpki::makeCert(certSpec);
}

}  // namespace

// The partner file is decrypted once per version, and a settled version is
// not even read again, while its device, inode, size and times stay; a
// rewrite under another inode that keeps size and modification time is seen
// at once, and our own writes are kept without decrypting them again.
TEST(PartnerFile, KeptPerVersionAndUnchangedFilesAreNeitherReadNorParsed) {
    KeyStoreFixture store;
    const TestCert one = partnerWithSerial(store.root, "0x7B01");
    const TestCert two = partnerWithSerial(store.root, "0x7B02");
    store.writePartnerFile({&store.root, &one});
    ASSERT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &one}));

    waitUntilSettled(store.tpPath());
    serialsIn(store);  // the kept version is confirmed once more
    const unsigned long reads = Pkcs12File::readCount(), parses = Pkcs12File::parseCount();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &one}));
    EXPECT_EQ(store.keyStore().scanPartners()->size(), 2u);
    EXPECT_EQ(Pkcs12File::readCount() - reads, 0u) << "an unchanged file was read";
    EXPECT_EQ(Pkcs12File::parseCount() - parses, 0u) << "an unchanged file was decrypted";

    // Sixteen requests at once share the kept store for their chain checks;
    // one that adds to its own copy changes no one else's.
    const TestCert strangerCa = testpki::makeCa("Stranger CA");
    const TestCert stranger = testpki::makeLeaf("Stranger", strangerCa);
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            auto file = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
            if (t == 0) file->addTrustCert(stranger.x509());
            ossl::StoreCtxPtr context(X509_STORE_CTX_new());
            if (context && X509_STORE_CTX_init(context.get(), file->store(), one.x509(), nullptr) == 1 &&
                X509_verify_cert(context.get()) == 1)
                ++verified;
            if (sk_X509_OBJECT_num(X509_STORE_get0_objects(file->store())) != (t == 0 ? 3 : 2))
                verified -= 100;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified.load(), 16);

    // Another program writes a different file of the same size, gives it the
    // old modification time and renames it over the partner file.
    const std::string replacement = testpki::pkcs12Bytes(nullptr, {&store.root, &two}, "", false, false);
    ASSERT_EQ(replacement.size(), fs::file_size(store.tpPath())) << "the two files must be the same size";
    struct stat old {};
    ASSERT_EQ(::stat(store.tpPath().c_str(), &old), 0);
    const std::string staged = store.folder() + "/staged.pfx";
    testpki::writeFile(staged, replacement);
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(staged.c_str(), store.tpPath().c_str()), 0);
    struct stat renamed {};
    ASSERT_EQ(::stat(store.tpPath().c_str(), &renamed), 0);
    ASSERT_EQ(renamed.st_size, old.st_size);
    ASSERT_EQ(renamed.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(renamed.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &two}));
    EXPECT_EQ(Pkcs12File::parseCount() - parses, 1u);

    // A recent version is read and compared, not decrypted again.
    const unsigned long recentReads = Pkcs12File::readCount();
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &two}));
    EXPECT_EQ(Pkcs12File::readCount() - recentReads, 1u);
    EXPECT_EQ(Pkcs12File::parseCount() - parses, 1u);

    // Our own write is kept as written: the next open decrypts nothing.
    auto edit = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    edit->addTrustCert(one.x509());
    ASSERT_EQ(thrownCode([&] { edit->save(store.tpPath(), ""); }), "");
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &two, &one}));
    EXPECT_EQ(Pkcs12File::parseCount() - parses, 1u);
    // ... and it is what openssl reads there too.
    bool opened = false;
    const std::vector<std::string> listed = testpki::opensslPartnerSerials(store.tpPath(), &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(listed, testpki::serialsOf({&store.root, &two, &one}));
}

// A partner file larger than the service reads is named with its size, and
// no write makes one: it is refused and the file stays as it was.
TEST(PartnerFile, FilesPastTheReadBoundAreNamedAndNeverWritten) {
    KeyStoreFixture store;
    const long long bound = Pkcs12File::MAX_FILE_SIZE;

    const std::string before = testpki::readFile(store.tpPath());
    auto file = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
    const TestCert bulky = bulkyPartner(store.root, static_cast<size_t>(bound));
    file->addTrustCert(bulky.x509());
    testpki::errorList().clear();
    EXPECT_EQ(thrownCode([&] { file->save(store.tpPath(), ""); }), "EM0031");
    EXPECT_TRUE(testpki::readFile(store.tpPath()) == before) << "the partner file was rewritten";
    EXPECT_EQ(serialsIn(store), testpki::serialsOf({&store.root, &store.partnerAuth, &store.partnerConf}));

    // Written by another program: reported as too large, with its size.
    const std::string oversize = testpki::pkcs12Bytes(nullptr, {&store.root, &bulky}, "", false, false);
    ASSERT_GT(static_cast<long long>(oversize.size()), bound);
    testpki::writeFile(store.tpPath(), oversize);
    testing::internal::CaptureStdout();
    const std::string code = thrownCode([&] { Pkcs12File::open(store.keyStore(), store.tpPath(), ""); });
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, "EM0043");
    EXPECT_NE(
        console.find("PKCS12檔案過大:" + store.tpPath() + ", " + std::to_string(oversize.size()) + " bytes"),
        std::string::npos)
        << console.substr(0, 2000);
}

// Scans provision a missing partner file while writers edit it. A scan that
// saw the file missing must not copy the shipped file over an edit made
// meanwhile.
TEST(PartnerFile, ProvisioningNeverReplacesAPartnerFileWrittenMeanwhile) {
    KeyStoreFixture store(false);
    store.addUser("alice", "1");
    const TestCert shippedRoot = testpki::makeCa("Shipped Root");
    const std::string work = store.scratch().mkdir("work");
    testpki::writeFile(work + "/TP.pfx", testpki::pkcs12Bytes(nullptr, {&shippedRoot}, "", false, false));
    testpki::ScopedWorkingFolder cwd(work);

    std::vector<TestCert> imports;
    for (int i = 0; i < 3; ++i)
        imports.push_back(testpki::makeLeaf("Early " + std::to_string(i), store.root));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fs::remove(store.tpPath());
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 6) std::this_thread::yield();
                try {
                    if (t % 2) {
                        store.keyStore().scanPartners();
                        store.keyStore().scanUsers();
                    } else {
                        std::lock_guard<std::recursive_mutex> writer(store.keyStore().partnerFileLock());
                        if (!fs::exists(store.tpPath()))
                            store.keyStore().provisionPartnerFile(store.tpPath());
                        auto tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
                        tp->addTrustCert(imports[static_cast<size_t>(t / 2)].x509());
                        tp->save(tp->path(), "");
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        std::multiset<std::string> serials;
        for (const std::string& serial : serialsIn(store)) serials.insert(serial);
        std::multiset<std::string> expected;
        for (const std::string& serial :
             testpki::serialsOf({&shippedRoot, &imports[0], &imports[1], &imports[2]}))
            expected.insert(serial);
        EXPECT_EQ(serials, expected);
    }

    // An existing file is never replaced.
    const std::string before = testpki::readFile(store.tpPath());
    store.keyStore().provisionPartnerFile(store.tpPath());
    EXPECT_TRUE(testpki::readFile(store.tpPath()) == before) << "the partner file was rewritten";
}

namespace {

struct Child {
    pid_t pid = -1;
    int signals = -1;  // read end of the child's descriptor 3 (loop mode)
};

Child startWriter(const std::string& tp, const std::string& certPem, const std::string& mode) {
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    const std::string program = ZAV_PARTNER_WRITER;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(tp.c_str()),
                               const_cast<char*>(certPem.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    Child child;
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    child.signals = pipeFds[0];
    return child;
}

// Waits for the child; true when SIGKILL ended it.
bool killedBySigkill(const Child& child) {
    int status = 0;
    if (::waitpid(child.pid, &status, 0) != child.pid) return false;
    if (child.signals >= 0) ::close(child.signals);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

// A writer process is killed inside its rewrite: at each step of the write,
// and at whatever moment a kill from outside lands. Every time the partner
// file must open with the empty password and hold exactly the old or the new
// set, never a mixture.
TEST(PartnerFile, RewriteKilledAtAnyMomentLeavesTheOldOrTheNewSet) {
    KeyStoreFixture store;
    const TestCert toggled = testpki::makeLeaf("Toggled Partner", store.root);
    const std::string certPem = store.scratch().file("toggled.pem");
    testpki::writeFile(certPem, toggled.certPem());
    const std::vector<std::string> without =
        testpki::serialsOf({&store.root, &store.partnerAuth, &store.partnerConf});
    const std::vector<std::string> with =
        testpki::serialsOf({&store.root, &store.partnerAuth, &store.partnerConf, &toggled});

    int damaged = 0, mixed = 0;
    auto outcome = [&]() -> std::vector<std::string> {
        std::vector<std::string> serials;
        if (!thrownCode([&] { serials = serialsIn(store); }).empty()) {
            ++damaged;
            return {};
        }
        if (serials != without && serials != with) ++mixed;
        return serials;
    };

    // Killed at each step: before the rename the old set stays, after it the
    // new one is there.
    const struct {
        const char* step;
        bool renamed;
    } steps[] = {
        {"created", false}, {"half", false}, {"written", false}, {"synced", false}, {"renamed", true}};
    for (int direction = 0; direction < 2; ++direction) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.step) + (direction ? ", removing" : ", adding"));
            const std::vector<std::string>& old = direction ? with : without;
            const std::vector<std::string>& fresh = direction ? without : with;
            ASSERT_EQ(serialsIn(store), old);
            Child child = startWriter(store.tpPath(), certPem, step.step);
            ASSERT_GT(child.pid, 0);
            ASSERT_TRUE(killedBySigkill(child)) << "the writer did not reach its crash point";
            // The last step of one direction leaves what the other starts from.
            EXPECT_EQ(outcome(), step.renamed ? fresh : old);
        }
    }

    // Killed from outside while it rewrites in a loop.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("loop round " + std::to_string(round));
        Child child = startWriter(store.tpPath(), certPem, "loop");
        ASSERT_GT(child.pid, 0);
        // Let it finish a few rewrites, so the kill lands inside a later one.
        char done[4];
        const size_t wanted = 1 + static_cast<size_t>(round % 3);
        size_t got = 0;
        while (got < wanted) {
            ssize_t n = ::read(child.signals, done, wanted - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::kill(child.pid, SIGKILL);
        EXPECT_EQ(got, wanted) << "the writer stopped before it was killed";
        EXPECT_TRUE(killedBySigkill(child));
        outcome();
    }
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(mixed, 0);

    // The independent judge agrees on the last file.
    bool opened = false;
    const std::vector<std::string> listed = testpki::opensslPartnerSerials(store.tpPath(), &opened);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(listed == without || listed == with);
}
