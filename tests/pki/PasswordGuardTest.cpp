// Password guessing on key files: wrong passwords lead to a back-off, told
// without trying the password, on a clock the test moves by hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"
#include "pki/Pkcs12File.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using std::chrono::milliseconds;
using std::chrono::seconds;
using testpki::TestCert;
using zavtest::lastError;
using zavtest::thrownCode;

namespace {

using ManualClock = testpki::ManualPasswordClock;

struct KeyFiles {
    KeyFiles() {
        const TestCert root = testpki::makeCa("Guard Root");
        testpki::writePkcs12(alice, testpki::makeLeaf("alice", root), {&root}, "alice-right");
        testpki::writePkcs12(bob, testpki::makeLeaf("bob", root), {&root}, "bob-right");
    }
    zavtest::TempDir dir;
    std::string alice = dir / "Auth_alice.pfx";
    std::string bob = dir / "bob.pfx";
};

// A back-off on a clock moved by hand, and key files opened through it.
struct Guarded {
    ManualClock clock;
    PasswordGuard guard{clock.clock()};
    const KeyStoreFolder store{Settings(), guard};

    std::string open(const std::string& path, const std::string& password,
                     const std::string& requester = "") {
        zavtest::errorList().clear();
        return thrownCode([&] { Pkcs12File::open(store, path, password, requester); });
    }
};

std::string waitText(int secondsLeft, const std::string& path) {
    return "密碼錯誤次數過多，請於" + std::to_string(secondsLeft) + "秒後再試:" + path;
}

}  // namespace

TEST(PasswordGuard, BackoffDoublesFromOneSecondUpToFiveMinutes) {
    struct Case {
        int wrong;
        long seconds;
    } cases[] = {{0, 0},    {4, 0},    {5, 1},    {6, 2},    {7, 4},
                 {12, 128}, {13, 256}, {14, 300}, {40, 300}, {100000, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wrong);
        EXPECT_EQ(std::chrono::duration_cast<seconds>(PasswordGuard::backoff(c.wrong)).count(), c.seconds);
    }
}

TEST(PasswordGuard, FiveWrongPasswordsTurnAwayEvenTheRightOneUntilTheBackoffEnds) {
    Guarded g;
    KeyFiles files;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g.open(files.alice, "guess" + std::to_string(i)), "EM0006");
        EXPECT_EQ(lastError(), "憑證密碼錯誤:" + files.alice);
    }
    EXPECT_EQ(g.open(files.alice, "alice-right"), "EM0006");
    EXPECT_EQ(lastError(), waitText(1, files.alice));

    // Not even read while refused: a damaged file would say EM0043.
    const std::string bytes = testpki::readFile(files.alice);
    testpki::writeFile(files.alice, "not a key file");
    EXPECT_EQ(g.open(files.alice, "alice-right"), "EM0006");
    EXPECT_EQ(lastError(), waitText(1, files.alice));
    testpki::writeFile(files.alice, bytes);

    // Another file, and the same file by another name.
    EXPECT_EQ(g.open(files.bob, "bob-right"), "");
    const std::string link = files.dir / "link.pfx";
    ASSERT_EQ(::symlink(files.alice.c_str(), link.c_str()), 0);
    EXPECT_EQ(g.open(link, "alice-right"), "EM0006");
    EXPECT_EQ(lastError(), waitText(1, link));

    g.clock.advance(milliseconds(999));
    EXPECT_EQ(g.open(files.alice, "alice-right"), "EM0006");
    g.clock.advance(milliseconds(1));
    EXPECT_EQ(g.open(files.alice, "alice-right"), "");

    // The right password started the count afresh: four wrong ones are free again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.open(files.alice, "again"), "EM0006");
    EXPECT_EQ(g.open(files.alice, "alice-right"), "");
}

TEST(PasswordGuard, EachFurtherWrongPasswordDoublesTheWait) {
    Guarded g;
    KeyFiles files;
    for (int i = 0; i < 5; ++i) g.open(files.bob, "wrong");
    long wait = 1;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(g.open(files.bob, "bob-right"), "EM0006");
        EXPECT_EQ(lastError(), waitText(static_cast<int>(wait), files.bob));
        g.clock.advance(seconds(wait));
        EXPECT_EQ(g.open(files.bob, "wrong again"), "EM0006");
        EXPECT_EQ(lastError(), "憑證密碼錯誤:" + files.bob);  // tried, and wrong
        wait = std::min(wait * 2, 300L);
    }
    EXPECT_EQ(wait, 300);
    g.clock.advance(seconds(299));
    EXPECT_EQ(g.open(files.bob, "bob-right"), "EM0006");
    EXPECT_EQ(lastError(), waitText(1, files.bob));
    g.clock.advance(seconds(1));
    EXPECT_EQ(g.open(files.bob, "bob-right"), "");
}

TEST(PasswordGuard, OnceTheBackoffBeganOneAttemptAtATime) {
    Guarded g;
    KeyFiles files;
    const std::string path = files.alice;

    // Below the free tries, attempts run side by side (a page signing many
    // things at once with the right password).
    {
        std::vector<std::unique_ptr<PasswordGuard::Attempt>> together;
        for (int i = 0; i < 16; ++i) together.emplace_back(new PasswordGuard::Attempt(g.guard, path, ""));
        for (auto& attempt : together) attempt->rightPassword();
    }
    // Attempts that end without a verdict (a missing or damaged file) count for nothing.
    for (int i = 0; i < 10; ++i) PasswordGuard::Attempt undecided(g.guard, path, "");
    for (int i = 0; i < 5; ++i) PasswordGuard::Attempt(g.guard, path, "").wrongPassword();

    g.clock.advance(seconds(1));
    PasswordGuard::Attempt first(g.guard, path, "");
    zavtest::errorList().clear();
    EXPECT_EQ(thrownCode([&] { PasswordGuard::Attempt second(g.guard, path, ""); }), "EM0006");
    EXPECT_EQ(lastError(), waitText(1, path));
    EXPECT_EQ(thrownCode([&] { g.guard.check(path, ""); }), "EM0006");
    first.wrongPassword();
    EXPECT_EQ(thrownCode([&] { PasswordGuard::Attempt third(g.guard, path, ""); }), "EM0006");
    EXPECT_EQ(lastError(), waitText(2, path));
    g.clock.advance(seconds(2));
    EXPECT_EQ(thrownCode([&] { g.guard.check(path, ""); }), "");
    EXPECT_EQ(thrownCode([&] { PasswordGuard::Attempt(g.guard, path, "").rightPassword(); }), "");
    EXPECT_EQ(thrownCode([&] { PasswordGuard::Attempt(g.guard, path, "").wrongPassword(); }),
              "");  // a first wrong one again
}

TEST(PasswordGuard, GuessesOfOneRequesterSlowDownThatRequesterOnly) {
    Guarded g;
    KeyFiles files;
    const std::string guesser = "http://localhost:8000";
    auto from = [&](const std::string& origin, const std::string& password) {
        return g.open(files.alice, password, origin);
    };
    // The guesser up to the longest back-off, then one guess each time it ends.
    for (int i = 0; i < 5; ++i) from(guesser, "guess");
    for (long wait = 1; wait < 300; wait = std::min(wait * 2, 300L)) {
        g.clock.advance(seconds(wait));
        ASSERT_EQ(from(guesser, "guess"), "EM0006");
    }
    for (int round = 0; round < 3; ++round) {
        g.clock.advance(seconds(300));
        ASSERT_EQ(from(guesser, "guess"), "EM0006");
        EXPECT_EQ(lastError(), "憑證密碼錯誤:" + files.alice);
    }

    // The user's own page, and local programs (no origin), at once.
    struct Case {
        const char* origin;
        const char* password;
        const char* code;
    } cases[] = {
        {"http://127.0.0.1:5173", "alice-right", ""}, {"", "alice-right", ""}, {"null", "alice-right", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(from(c.origin, c.password), c.code);
    }
    // Their right passwords did not let the guesser in, nor free its count.
    EXPECT_EQ(from(guesser, "alice-right"), "EM0006");
    EXPECT_EQ(lastError(), waitText(300, files.alice));

    // The user mistyping now and then meets the free tries of its own count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(from("http://127.0.0.1:5173", "typo"), "EM0006");
    EXPECT_EQ(lastError(), "憑證密碼錯誤:" + files.alice);
    EXPECT_EQ(from("http://127.0.0.1:5173", "alice-right"), "");
    // Opens that name no requester count as the local programs'.
    EXPECT_EQ(g.open(files.alice, "alice-right"), "");
}
