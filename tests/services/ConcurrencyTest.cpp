// Sixteen pages signing at once, with different key files and with the cards:
// every answer must be the right signer's valid signature of its own data.

#include <Poco/Buffer.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::World;

TEST(Concurrency, SixteenSignersAtOnceGetTheirOwnSignatures) {
    World& w = World::get();
    w.useSoftHsm();
    struct Job {
        svctest::Fields request;
        X509* cert;
        const EVP_MD* md;
        std::string data;
    };
    std::vector<Job> jobs;
    const int cards[] = {w.slotOf(CardKind::Sha256), w.slotOf(CardKind::Sha1)};
    for (int i = 0; i < 16; ++i) {
        Job job;
        job.data = "request " + std::to_string(i) + " 並行";
        if (i % 4 == 3) {
            const CardKind kind = (i / 4) % 2 ? CardKind::Sha1 : CardKind::Sha256;
            job.request = {{"type", "2"}, {"slot", cards[(i / 4) % 2]}, {"pin", svctest::CARD_PIN}};
            job.cert = w.card(kind).sign.x509();
            job.md = kind == CardKind::Sha1 ? EVP_sha1() : EVP_sha256();
        } else {
            const testpki::KeyStoreUser& user =
                w.store().user(w.crowd()[static_cast<size_t>(i) % w.crowd().size()]);
            job.request = {{"type", "0"}, {"slot", user.name}, {"pin", user.password}};
            job.cert = user.auth.x509();
            job.md = EVP_sha256();
        }
        job.request.push_back({"data", job.data});
        jobs.push_back(std::move(job));
    }
    // Every connection is open before any request is sent, so the requests
    // really run side by side on the server's workers.
    std::vector<std::string> texts(jobs.size());
    {
        std::mutex lock;
        std::condition_variable ready;
        size_t connected = 0;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs.size(); ++i)
            threads.emplace_back([&, i] {
                try {
                    std::unique_ptr<Poco::Net::WebSocket> ws = w.server().connect("/ws/sign");
                    {
                        std::unique_lock<std::mutex> guard(lock);
                        ++connected;
                        ready.notify_all();
                        ready.wait(guard, [&] { return connected == jobs.size(); });
                    }
                    const std::string message = svctest::requestText(jobs[i].request);
                    ws->sendFrame(message.data(), static_cast<int>(message.size()),
                                  Poco::Net::WebSocket::FRAME_TEXT);
                    Poco::Buffer<char> answer(0);
                    int flags = 0;
                    if (ws->receiveFrame(answer, flags) > 0) texts[i].assign(answer.begin(), answer.size());
                } catch (const Poco::Exception& e) {
                    texts[i].clear();
                    std::lock_guard<std::mutex> guard(lock);
                    if (connected < jobs.size()) {
                        connected = jobs.size();  // let the others go on
                        ready.notify_all();
                    }
                }
            });
        for (std::thread& t : threads) t.join();
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(jobs[i].data);
        Answer a = svctest::parseAnswer(texts[i]);
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("signer"), svctest::reversedSubject(jobs[i].cert)) << a;
        std::string signature;
        ASSERT_TRUE(svctest::fromHex(a.str("signature"), signature)) << a;
        EXPECT_TRUE(svctest::hostVerifies(jobs[i].cert, jobs[i].md, jobs[i].data, signature)) << a;
    }
}
