// The formatter's segment prefix and its certificate ownership rule: what a
// reading operation made is freed with the object, what a caller lent is not.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <openssl/crypto.h>

#include "formats/KXPKIFormater.h"
#include "formats/X509PkiImpl.h"
#include "pki/fixtures/TestPki.h"

namespace {

TEST(KXPKIFormater, SegmentLengthPrefixCountsTheDigitsFirst) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "010"},        {7, "017"},         {9, "019"},          {10, "0210"},
        {100, "03100"},    {128, "03128"},     {1024, "041024"},    {999999999, "09999999999"},
        {2147483648u, "102147483648"},         {4294967295u, "104294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(KXPKIFormater::segmentLengthFormat(c.first), c.second) << c.first;
}

// Counts how often certificates marked with a counter are freed.
class FreeCounter {
public:
    FreeCounter() {
        static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr,
                                                         [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                             if (ptr) ++*static_cast<std::atomic<int>*>(ptr);
                                                         });
        _index = index;
    }
    // A new certificate whose every free is counted.
    ossl::X509Ptr marked(const testpki::TestCert& cert) {
        ossl::X509Ptr copy(X509_dup(cert.x509()));
        X509_set_ex_data(copy.get(), _index, &frees);
        return copy;
    }
    std::atomic<int> frees{0};

private:
    int _index;
};

TEST(KXPKIFormater, AdoptedCertificatesAreFreedOnceBorrowedOnesNever) {
    testpki::TestCert cert = testpki::makeCert(testpki::CertSpec());
    FreeCounter counter;
    {
        auto formatter = std::make_unique<KXPKIFormater>();
        EXPECT_FALSE(formatter->ownsCertificates);
        formatter->adoptCertificates(counter.marked(cert), counter.marked(cert));
        EXPECT_TRUE(formatter->ownsCertificates);
        EXPECT_EQ(X509_cmp(formatter->signCert, cert.x509()), 0);
        EXPECT_EQ(counter.frees.load(), 0);
    }
    EXPECT_EQ(counter.frees.load(), 2);

    ossl::X509Ptr lentSign = counter.marked(cert), lentCrypt = counter.marked(cert);
    {
        KXPKIFormater formatter;
        formatter.borrowCertificates(lentSign.get(), lentCrypt.get());
        EXPECT_FALSE(formatter.ownsCertificates);
        EXPECT_EQ(formatter.cryptCert, lentCrypt.get());
    }
    EXPECT_EQ(counter.frees.load(), 2);
    // Switching from owned to lent certificates lets the owned ones go at once.
    {
        KXPKIFormater formatter;
        formatter.adoptCertificates(counter.marked(cert), nullptr);
        formatter.borrowCertificates(lentSign.get(), nullptr);
        EXPECT_EQ(counter.frees.load(), 3);
        EXPECT_EQ(formatter.signCert, lentSign.get());
    }
    EXPECT_EQ(counter.frees.load(), 3);
    lentSign.reset();
    lentCrypt.reset();
    EXPECT_EQ(counter.frees.load(), 5);
}

}  // namespace
