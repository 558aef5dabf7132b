// Card work from several request threads at once: card sessions must not
// interleave, requests that do not use the card must not wait for it, and
// the reader list must stay readable while others refresh it.

#include <Poco/JSON/Parser.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/ServiceError.h"
#include "card/CardKeys.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"

using namespace cardtest;

namespace {

using CardConcurrencyTest = SoftHsmCardTest;

// Eight threads sign and verify on the same card at once. Each thread leaves its result in its own
// vector element, and the main thread judges the results only after the joins.
TEST_F(CardConcurrencyTest, ParallelCardSignaturesAllSucceed) {
    const CardToken& token = hsm().card(CardKind::Sha256);
    int slot;
    {
        // The access that looks up the position ends with this block, before any worker makes its
        // own.
        CardAccess lister(-1);
        slot = hsm().position(token, lister);
    }
    ASSERT_GE(slot, 0);
    constexpr int THREADS = 8;
    // Both vectors get their full size here, so a thread writes only to its own index, no element
    // moves, and no lock is needed.
    std::vector<std::string> signatures(THREADS), errors(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The other locals may be captured by reference, as the joins below outlast every
        // use.
        threads.emplace_back([&, t] {
            // Like a request: its own access first, then the card session
            // and the card work. Half of them also hold the card before
            // their card session takes it.
            try {
                CardAccess access(slot);
                // Declared ahead of the session, so it is destroyed after it: threads 0, 2, 4 and
                // 6 give up their own hold last.
                std::unique_ptr<CardAccess::CardLock> hold;
                if (t % 2 == 0) hold = std::make_unique<CardAccess::CardLock>(access);
                CardSession session(access, guard);
                CardKeys card(slot, session);
                std::string signature;
                card.sign("request " + std::to_string(t), signature, SoftHsmCard::PIN,
                          CardKit::Hash::CERTIFICATES_OWN);
                if (!card.verify("request " + std::to_string(t), signature, nullptr,
                                 CardKit::Hash::CERTIFICATES_OWN))
                    errors[t] = "not verified";
                signatures[t] = signature;
            } catch (const ServiceError& e) {
                // The code is kept as text for the main thread, since an exception leaving a
                // thread function would terminate the process.
                errors[t] = e.code();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(errors[t], "") << t;
        // This check runs in the host with the certificate's public key. The signed text contains
        // the thread number, so a signature delivered to the wrong thread fails too.
        EXPECT_TRUE(hostVerify(X509_get0_pubkey(token.sign.x509()), EVP_sha256(),
                               "request " + std::to_string(t), signatures[t]))
            << t;
    }
    EXPECT_FALSE(CardAccess::processKit().hasSession());
}

TEST_F(CardConcurrencyTest, OnlyCardWorkWaitsForTheCard) {
    const CardToken& token = hsm().card(CardKind::Sha256);
    CardAccess holder(-1);
    const int slot = hsm().position(token, holder);
    ASSERT_GE(slot, 0);
    CardAccess busyAccess(slot, slotIdAt(slot));
    // Kept in a pointer so that the test can end the session at a chosen moment while its access
    // lives on.
    auto busy = std::make_unique<CardSession>(busyAccess, guard);
    busy->login(SoftHsmCard::PIN);

    // A request on its key files builds its session and finishes.
    auto keyFiles = std::async(std::launch::async, [] {
        CardAccess session(0);
        return session.readerPosition();
    });
    ASSERT_EQ(keyFiles.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A card request waits until the card is free, then gets it.
    std::atomic<bool> released{false};
    // The flag is read straight after the card session is built, so the result is true only if
    // building it lasted until the release.
    auto cardRequest = std::async(std::launch::async, [&] {
        CardAccess access(slot);
        CardSession session(access, guard);
        const bool afterRelease = released.load();
        CardKeys card(slot, session);
        std::string signature;
        card.sign("waited", signature, SoftHsmCard::PIN, CardKit::Hash::CERTIFICATES_OWN);
        return afterRelease && !signature.empty();
    });
    // A timeout is the expected answer here: after 300 ms the request must still be waiting.
    EXPECT_EQ(cardRequest.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The flag is set before the session goes. In the other order the waiting thread could get the
    // card and still read false.
    released = true;
    busy.reset();
    ASSERT_EQ(cardRequest.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(cardRequest.get());
}

TEST(CardReaderListConcurrency, ReadersSeeWholeListsWhileOthersRefresh) {
    ScriptedCard::select();
    // The quotes in the second reader's name make toJson escape them, or the parser below would
    // reject the text.
    ScriptedCard::script("slots=3\ndesc1=Reader \"B\"\ncard2=0");
    {
        // One refresh comes before the threads start, so the readers find three entries on their
        // first pass.
        CardAccess session(-1);
        ReaderList::refresh(session);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> badLists{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            CardAccess session(-1);
            for (int i = 0; i < 200; ++i) ReaderList::refresh(session);
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                // One pointer serves both the size and the name check, so both look at the same
                // list even if a refresh happens in between.
                ReaderList::ListPtr list = ReaderList::current();
                if ((list->size() != 3 || (*list)[1]->readerName != "Reader \"B\"")) ++badLists;
                std::string text;
                try {
                    Poco::JSON::Parser().parse(ReaderList::toJson(text));
                } catch (...) {
                    ++badLists;
                }
            }
        });
    // Threads 0 and 1 are the refreshers and end by themselves. The readers loop until stop is
    // set, so joining them before that would never return.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(badLists.load(), 0);
    EXPECT_EQ(CardAccess::opened(), 0);
}

}  // namespace
