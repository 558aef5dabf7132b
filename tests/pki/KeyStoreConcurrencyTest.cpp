#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/ServiceError.h"
#include "pki/KeyStoreFolder.h"
#include "pki/KeyStoreListing.h"
#include "pki/PartnerEntry.h"
#include "pki/Pkcs12File.h"
#include "pki/UserEntry.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using testpki::KeyStoreFixture;

// Requests scan, read and edit the shared lists and the partner file at the
// same time. Each keeps the snapshot it scanned; its entries must stay whole
// while others rescan, and the partner file must never be seen half written.
// Run under ThreadSanitizer this also shows the lists are free of data races.
TEST(KeyStoreConcurrency, ScansReadsAndPartnerEditsRunTogether) {
    KeyStoreFixture store;
    store.addUser("alice", "1");
    store.addUser("bob", "2", testpki::UserFiles::Single);
    const std::set<std::string> users = {"alice", "bob"};
    const std::set<std::string> basePartners = {X509Parser(store.root.x509()).serialHex(),
                                                X509Parser(store.partnerAuth.x509()).serialHex(),
                                                X509Parser(store.partnerConf.x509()).serialHex()};
    std::vector<testpki::TestCert> imports;
    for (int i = 0; i < 2; ++i)
        imports.push_back(testpki::makeLeaf("Import " + std::to_string(i), store.root));

    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    auto fail = [&](const std::string& what) {
        ++failures;
        ADD_FAILURE() << what;
    };
    auto checkUsers = [&](const auto& list) {
        std::set<std::string> names;
        for (const auto& entry : *list) {
            names.insert(entry->userName());
            if (entry->authPath().empty() || entry->tpPath() != store.tpPath())
                fail("user entry " + entry->userName());
        }
        if (names != users) fail("user list");
    };
    auto checkPartners = [&](const auto& list) {
        std::set<std::string> serials;
        for (const auto& entry : *list) {
            // The entry's own certificate must still be alive and agree.
            if (!entry->certificate() || X509Parser(entry->certificate()).serialHex() != entry->serialHex())
                fail("partner entry");
            serials.insert(entry->serialHex());
        }
        for (const std::string& serial : basePartners)
            if (!serials.count(serial)) fail("partner list lost " + serial);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                try {
                    switch (t % 4) {
                        case 0: {  // user scan, then the request uses its snapshot
                            UserListPtr list = store.keyStore().scanUsers();
                            std::string text;
                            KeyStoreListing::listUsers(text, *list, store.keyStore());
                            checkUsers(list);
                            break;
                        }
                        case 1: {  // partner scan and listing
                            PartnerListPtr list = store.keyStore().scanPartners();
                            std::string text;
                            KeyStoreListing::listPartners(text, t % 2 ? "Auth" : "", *list);
                            checkPartners(list);
                            break;
                        }
                        case 2: {  // readers of whatever was published last
                            checkUsers(store.keyStore().scanUsers());
                            PartnerListPtr partners = store.keyStore().latestPartners();
                            if (!partners->empty()) checkPartners(partners);
                            store.keyStore().latestUsers();
                            break;
                        }
                        case 3: {  // an import and a delete, serialised on the partner file
                            const testpki::TestCert& cert = imports[static_cast<size_t>(t / 4)];
                            std::lock_guard<std::recursive_mutex> guard(store.keyStore().partnerFileLock());
                            auto tp = Pkcs12File::open(store.keyStore(), store.tpPath(), "");
                            if (round % 2 == 0)
                                tp->addTrustCert(cert.x509());
                            else
                                tp->removeTrustCert(cert.x509());
                            tp->save(tp->path(), "");
                            break;
                        }
                    }
                } catch (const ServiceError& e) {
                    fail(std::string("thread ") + std::to_string(t) + " threw " + e.code());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Every import was removed again; no edit was lost on the way.
    std::set<std::string> finalSerials;
    for (const auto& entry : *store.keyStore().scanPartners()) finalSerials.insert(entry->serialHex());
    EXPECT_EQ(finalSerials, basePartners);
}
