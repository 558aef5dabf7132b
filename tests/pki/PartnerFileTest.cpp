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
#include "pki/PKCS12KeyStore.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

extern char** environ;

using testpki::KeyStoreFixture;
using testpki::TestCert;
using testpki::thrownCode;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> serialsIn(const std::string& path) {
    return testpki::serialsOf(PKCS12KeyStore::getP12Instance(path, "")->certificateList());
}

// A partner certificate with a given serial number: two of them with serials
// of the same length make partner files of the same size.
TestCert partnerWithSerial(const TestCert& issuer, const std::string& serial) {
    testpki::CertSpec certSpec;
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
    const unsigned long start = PKCS12KeyStore::parseCount();
    auto first = PKCS12KeyStore::getP12Instance(store.tpPath(), "");
    const TestCert newcomer = testpki::makeLeaf("Newcomer", store.root);
    first->addTrustCert(newcomer.x509());
    first->removeTrustCert(store.partnerAuth.x509());
    auto second = PKCS12KeyStore::getP12Instance(store.tpPath(), "");
    EXPECT_EQ(PKCS12KeyStore::parseCount() - start, 1u);
    EXPECT_EQ(testpki::serialsOf(second->certificateList()), original)
        << "an edit reached another request's list";
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(second->store())), 3);
    EXPECT_EQ(PKCS12KeyStore::getAllTpCert()->size(), 3u);
    EXPECT_EQ(PKCS12KeyStore::parseCount() - start, 1u) << "the scan decrypted the unchanged file again";

    // Key files hold a secret and are decrypted on every open.
    const unsigned long keyStart = PKCS12KeyStore::parseCount();
    for (int i = 0; i < 2; ++i) PKCS12KeyStore::getP12Instance(alice.authPath, alice.password);
    EXPECT_EQ(PKCS12KeyStore::parseCount() - keyStart, 2u);
    EXPECT_EQ(thrownCode([&] { PKCS12KeyStore::getP12Instance(store.tpPath(), "wrong"); }), "EM0006");

    // Our own write is seen at once.
    ASSERT_EQ(thrownCode([&] { first->savePKCS12(store.tpPath(), ""); }), "");
    EXPECT_EQ(serialsIn(store.tpPath()), testpki::serialsOf({&store.root, &store.partnerConf, &newcomer}));

    // A rewrite by someone else that keeps inode, size and time stamp.
    const TestCert one = partnerWithSerial(store.root, "0x7A01");
    const TestCert two = partnerWithSerial(store.root, "0x7A02");
    store.writePartnerFile({&store.root, &one});
    EXPECT_EQ(serialsIn(store.tpPath()), testpki::serialsOf({&store.root, &one}));
    const std::string replacement = testpki::pkcs12Bytes(nullptr, {&store.root, &two}, "", false, false);
    ASSERT_EQ(replacement.size(), fs::file_size(store.tpPath())) << "the two files must be the same size";
    rewriteInPlaceKeepingTime(store.tpPath(), replacement);
    EXPECT_EQ(serialsIn(store.tpPath()), testpki::serialsOf({&store.root, &two}));

    // A damaged file is reported, not served from what was kept.
    rewriteInPlaceKeepingTime(store.tpPath(), std::string(replacement.size(), 'x'));
    EXPECT_EQ(thrownCode([&] { PKCS12KeyStore::getP12Instance(store.tpPath(), ""); }), "EM0043");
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
                        PKCS12KeyStore::getAllTpCert();
                        PKCS12KeyStore::getAllUsers();
                    } else {
                        std::lock_guard<std::recursive_mutex> writer(PKCS12KeyStore::tpFileMutex());
                        if (!fs::exists(store.tpPath())) PKCS12KeyStore::provisionPartnerFile(store.tpPath());
                        auto tp = PKCS12KeyStore::getP12Instance(store.tpPath(), "");
                        tp->addTrustCert(imports[static_cast<size_t>(t / 2)].x509());
                        tp->savePKCS12(tp->path(), "");
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        std::multiset<std::string> serials;
        for (const std::string& serial : serialsIn(store.tpPath())) serials.insert(serial);
        std::multiset<std::string> expected;
        for (const std::string& serial :
             testpki::serialsOf({&shippedRoot, &imports[0], &imports[1], &imports[2]}))
            expected.insert(serial);
        EXPECT_EQ(serials, expected);
    }

    // An existing file is never replaced.
    const std::string before = testpki::readFile(store.tpPath());
    PKCS12KeyStore::provisionPartnerFile(store.tpPath());
    EXPECT_EQ(testpki::readFile(store.tpPath()), before);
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
        if (!thrownCode([&] { serials = serialsIn(store.tpPath()); }).empty()) {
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
            ASSERT_EQ(serialsIn(store.tpPath()), old);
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
    int status = -1;
    const std::string out = zavtest::output(
        "openssl pkcs12 -in " + zavtest::shellQuote(store.tpPath()) + " -nokeys -passin pass: 2>/dev/null",
        &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> listed;
    for (const auto& cert : testpki::pemCertificates(out))
        listed.push_back(X509Parser(cert.get()).serialHex());
    EXPECT_TRUE(listed == without || listed == with);
}
