// A page that guesses a key file's password or a card's PIN: turned away
// after five wrong ones, at once and without a worker held, while other
// users, pages and programs go on.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pki/fixtures/KeyStoreFixture.h"
#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using std::chrono::seconds;
using svctest::Answer;
using svctest::ask;
using svctest::failedWith;
using svctest::World;

namespace {

svctest::Fields signing(const testpki::KeyStoreUser& user, const std::string& pin) {
    return {{"type", "0"}, {"slot", user.name}, {"pin", pin}, {"data", "guess"}};
}

// A request from a page: the browser names it in the handshake.
Answer askFrom(const std::string& origin, const std::string& path, const svctest::Fields& fields) {
    TestServer::Reply reply =
        World::get().server().exchange({TestServer::upgradeRequest(path, "13", "Origin: " + origin + "\r\n"),
                                        TestServer::clientFrame(svctest::requestText(fields))});
    return svctest::parseAnswer(reply.texts().empty() ? std::string() : reply.texts()[0]);
}

}  // namespace

TEST(Guessing, FiveWrongPasswordsTurnTheKeyFileAwayUntilTheBackoffEnds) {
    World& w = World::get();
    svctest::ManualWorldClock clock;
    const testpki::KeyStoreUser& alice = w.alice();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(failedWith(ask("/ws/sign", signing(alice, "guess-" + std::to_string(i))), "EM0006",
                               "憑證密碼錯誤:"));
    }
    // The right password, on any road to the file, waits for the back-off.
    struct Road {
        const char* path;
        svctest::Fields fields;
    } roads[] = {
        {"/ws/sign", signing(alice, alice.password)},
        {"/ws/KX_P7Sign", signing(alice, alice.password)},
        {"/ws/cert", {{"type", "0"}, {"slot", alice.name}, {"pin", alice.password}}},
        {"/ws/chgPwd",
         {{"type", "0"}, {"slot", alice.name}, {"pin", alice.password}, {"newPin", "taken-over"}}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.path);
        EXPECT_TRUE(failedWith(ask(road.path, road.fields), "EM0006", "密碼錯誤次數過多，請於1秒後再試:"));
    }
    EXPECT_TRUE(svctest::pkcs12Opens(alice.authPath, alice.password));  // the password was not changed

    // Other users are not affected.
    const testpki::KeyStoreUser& bob = w.bob();
    Answer b = ask("/ws/sign", signing(bob, bob.password));
    EXPECT_TRUE(b.success) << b;

    clock.advance(seconds(1));
    Answer a = ask("/ws/sign", signing(alice, alice.password));
    EXPECT_TRUE(a.success) << a;
}

TEST(Guessing, RefusedGuessersHoldNoWorker) {
    World& w = World::get();
    svctest::ManualWorldClock clock;
    const testpki::KeyStoreUser& alice = w.alice();
    // Wrong after wrong, each after its back-off, up to the longest one: five minutes.
    for (int i = 0; i < 5; ++i) ask("/ws/sign", signing(alice, "guess"));
    for (int wait = 1; wait < 300; wait = std::min(wait * 2, 300)) {
        clock.advance(seconds(wait));
        ASSERT_TRUE(failedWith(ask("/ws/sign", signing(alice, "guess")), "EM0006", "憑證密碼錯誤:"));
    }

    // Sixteen guessers at once, as many as there are workers, and an echo
    // meanwhile: a worker that waited out the back-off would keep the echo
    // waiting five minutes.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Answer> guesses;
    std::thread guessers([&] {
        guesses = svctest::together(std::vector<svctest::Request>(16, {"/ws/sign", signing(alice, "guess")}));
    });
    const Answer echo = ask("/ws/echo", {{"data", "still here"}});
    const auto echoTook = std::chrono::steady_clock::now() - start;
    guessers.join();
    const auto allTook = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(echo.success) << echo;
    ASSERT_EQ(guesses.size(), 16u);
    for (size_t i = 0; i < guesses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(failedWith(guesses[i], "EM0006", "密碼錯誤次數過多，請於300秒後再試:"));
    }
    EXPECT_LT(echoTook, seconds(60));
    EXPECT_LT(allTook, seconds(60));
}

TEST(Guessing, APageThatGuessesLocksOutNeitherTheUsersPageNorPrograms) {
    World& w = World::get();
    svctest::ManualWorldClock clock;
    const testpki::KeyStoreUser& alice = w.alice();
    const std::string guesser = "http://localhost:8000";
    const std::string users = "http://127.0.0.1:5173";
    for (int i = 0; i < 5; ++i) askFrom(guesser, "/ws/sign", signing(alice, "guess"));
    for (int wait = 1; wait < 300; wait = std::min(wait * 2, 300)) {
        clock.advance(seconds(wait));
        ASSERT_TRUE(
            failedWith(askFrom(guesser, "/ws/sign", signing(alice, "guess")), "EM0006", "憑證密碼錯誤:"));
    }
    clock.advance(seconds(300));
    ASSERT_TRUE(
        failedWith(askFrom(guesser, "/ws/KX_Login", signing(alice, "guess")), "EM0006", "憑證密碼錯誤:"));

    EXPECT_TRUE(failedWith(askFrom(guesser, "/ws/sign", signing(alice, alice.password)), "EM0006",
                           "密碼錯誤次數過多，請於300秒後再試:"));
    // The same origin written in other letter cases is the same page.
    EXPECT_TRUE(failedWith(askFrom("HTTP://LocalHost:8000", "/ws/sign", signing(alice, alice.password)),
                           "EM0006", "密碼錯誤次數過多，請於300秒後再試:"));
    Answer page = askFrom(users, "/ws/sign", signing(alice, alice.password));
    EXPECT_TRUE(page.success) << page;
    Answer program = ask("/ws/sign", signing(alice, alice.password));
    EXPECT_TRUE(program.success) << program;
    // The password change opens the files the same way (the same password
    // again: nothing is written).
    const svctest::Fields change = {
        {"type", "0"}, {"slot", alice.name}, {"pin", alice.password}, {"newPin", alice.password}};
    Answer changed = askFrom(users, "/ws/chgPwd", change);
    EXPECT_TRUE(changed.success) << changed;
    EXPECT_TRUE(
        failedWith(askFrom(guesser, "/ws/chgPwd", change), "EM0006", "密碼錯誤次數過多，請於300秒後再試:"));
    EXPECT_TRUE(svctest::pkcs12Opens(alice.authPath, alice.password));
}

TEST(Guessing, APageGuessingACardPinReachesTheCardFiveTimes) {
    World& w = World::get();
    svctest::ManualWorldClock clock;
    const cardtest::CardToken& card = w.card(cardtest::CardKind::Sha256);
    World::waitForIdleModule();
    cardtest::ForwardedCard::select();
    cardtest::ForwardedCard::script("readers=1\ncard0=" + card.label + "\n");
    auto signing = [](const std::string& pin) -> svctest::Fields {
        return {{"type", "2"}, {"slot", 0}, {"pin", pin}, {"data", "guess"}};
    };
    const std::string guesser = "http://localhost:8000";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(failedWith(askFrom(guesser, "/ws/sign", signing("999999")), "EM0006"));
    }
    World::waitForIdleModule();
    EXPECT_EQ(cardtest::ForwardedCard::count("C_Login"), 5u);
    EXPECT_TRUE(failedWith(askFrom(guesser, "/ws/sign", signing(svctest::CARD_PIN)), "EM0006",
                           "密碼錯誤次數過多，請於1秒後再試:"));
    // The user's own page and local programs are served at once.
    Answer page = askFrom("http://127.0.0.1:5173", "/ws/sign", signing(svctest::CARD_PIN));
    EXPECT_TRUE(page.success) << page;
    Answer program = ask("/ws/sign", signing(svctest::CARD_PIN));
    EXPECT_TRUE(program.success) << program;
    World::waitForIdleModule();
    EXPECT_EQ(cardtest::ForwardedCard::count("C_Login"), 7u);
    w.useSoftHsm();
}
