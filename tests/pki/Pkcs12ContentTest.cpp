// Key files written back under a new password: every bag of the file as it
// was, and files that cannot be carried over whole left alone.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "pki/Pkcs12File.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/Pkcs12Builder.h"
#include "pki/fixtures/TestPki.h"

using testpki::bagListing;
using testpki::KeyStoreFixture;
using testpki::Pkcs12Builder;
using testpki::TestCert;
using testpki::thrownCode;

namespace {

std::string listingText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

struct Layout {
    const char* label;
    std::function<std::string(const std::string& password)> bytes;
};

}  // namespace

TEST(Pkcs12Content, KeyFileComesBackWholeUnderTheNewPassword) {
    KeyStoreFixture store;
    const TestCert first = testpki::makeLeaf("First Key", store.root);
    const TestCert second = testpki::makeLeaf("Second Key", store.root);
    const std::vector<Layout> layouts = {
        {"two keys and a trusted root, as keytool writes them",
         [&](const std::string& pw) {
             Pkcs12Builder file(pw, 10000, 10000);
             file.key(first, "first", "Time 1").key(second, "second", "Time 2").endSafe(false);
             file.cert(first, "first", "Time 1").cert(store.root, "CN=Test Root");
             file.cert(second, "second", "Time 2");
             file.cert(store.root, "rootca").objectAttribute(testpki::kJavaTrustedUsage, "2.5.29.37.0");
             return file.endSafe(true).bytes();
         }},
        {"every kind of bag: a key nobody encrypted, secret keys, a CRL, a bag of bags",
         [&](const std::string& pw) {
             Pkcs12Builder file(pw);
             file.key(first, "main", "1", false);
             file.secretKey("0123456789abcdef", "java secret", false);
             file.secretKey("fedcba9876543210", "wrapped secret", true).endSafe(false);
             file.cert(first, "main", "1").crl(store.root).cert(store.root, "root");
             file.cert(second, "other", "2").key(second, "other", "2").nest(2, "nested");
             return file.endSafe(true).bytes();
         }},
        {"RC2-40 certificates and a 3DES key",
         [&](const std::string& pw) {
             return testpki::pkcs12Bytes(&first, {&store.root, &second}, pw, true, true, "legacy name");
         }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        const std::string path = store.scratch().file("whole.pfx");
        const std::string original = layout.bytes("old pass");
        testpki::writeFile(path, original);

        std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store.keyStore(), path, "old pass");
        file->setPassword("new pass");
        ASSERT_EQ(thrownCode([&] { file->save(path, ""); }), "");

        const std::string saved = testpki::readFile(path);
        EXPECT_EQ(listingText(bagListing(saved, "new pass")), listingText(bagListing(original, "old pass")));
        // The service goes on using the key it used before, with its certificate.
        std::unique_ptr<Pkcs12File> back = Pkcs12File::open(store.keyStore(), path, "new pass");
        EXPECT_EQ(EVP_PKEY_eq(back->privateKey(), first.pkey()), 1);
        EXPECT_EQ(X509_cmp(back->certificate(), first.x509()), 0);
        EXPECT_EQ(thrownCode([&] { Pkcs12File::open(store.keyStore(), path, "old pass"); }), "EM0006");
    }
}

TEST(Pkcs12Content, CertificateListEditsReachAKeyFileAndOtherBagsStay) {
    KeyStoreFixture store;
    const TestCert first = testpki::makeLeaf("First Key", store.root);
    const TestCert second = testpki::makeLeaf("Second Key", store.root);
    const TestCert leaving = testpki::makeCa("Leaving CA");
    const TestCert newcomer = testpki::makeCa("Newcomer CA");
    Pkcs12Builder builder("pw");
    builder.key(first, "first", "Time 1").key(second, "second", "Time 2").endSafe(false);
    builder.cert(first, "first", "Time 1").cert(leaving, "leaving").cert(second, "second", "Time 2");
    builder.cert(store.root, "rootca").objectAttribute(testpki::kJavaTrustedUsage, "2.5.29.37.0");
    const std::string original = builder.endSafe(true).bytes();
    const std::string path = store.scratch().file("edited.pfx");
    testpki::writeFile(path, original);

    std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store.keyStore(), path, "pw");
    ASSERT_TRUE(file->removeTrustCert(leaving.x509()));
    ASSERT_TRUE(file->addTrustCert(newcomer.x509()));
    ASSERT_EQ(thrownCode([&] { file->save(path, ""); }), "");

    std::vector<std::string> expected = bagListing(original, "pw");
    ASSERT_EQ(expected.size(), 6u);
    expected.erase(expected.begin() + 3);
    // The new certificate goes beside the others, in the encrypted safe.
    Pkcs12Builder newcomerOnly("pw");
    expected.push_back(bagListing(newcomerOnly.cert(newcomer, "").bytes(), "pw").at(0));
    EXPECT_EQ(listingText(bagListing(testpki::readFile(path), "pw")), listingText(expected));
}

TEST(Pkcs12Content, FilesThatCannotBeCarriedOverWholeAreRefusedAndLeftAlone) {
    KeyStoreFixture store;
    const TestCert owner = testpki::makeLeaf("Owner", store.root);
    const std::vector<Layout> layouts = {
        {"a secret of a kind nobody here knows",
         [&](const std::string& pw) {
             Pkcs12Builder file(pw);
             file.key(owner, "owner", "1").secret("1.3.6.1.4.1.55555.7", "opaque secret").endSafe(false);
             return file.cert(owner, "owner", "1").endSafe(true).bytes();
         }},
        {"a key under scrypt, whose strength PBKDF2 counts cannot match",
         [&](const std::string& pw) {
             Pkcs12Builder file(pw);
             file.scryptKey(owner, "owner").endSafe(false);
             return file.cert(owner, "owner").endSafe(true).bytes();
         }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.label);
        const std::string path = store.scratch().file("refused.pfx");
        const std::string original = layout.bytes("old pass");
        testpki::writeFile(path, original);
        std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store.keyStore(), path, "old pass");
        file->setPassword("new pass");
        testpki::errorList().clear();
        EXPECT_EQ(thrownCode([&] { file->save(path, ""); }), "EM0031");
        EXPECT_EQ(testpki::errorList(), std::vector<std::string>{"建立憑證失敗"});
        EXPECT_EQ(testpki::readFile(path), original);
    }
}
