/*
 * These tests render users, partners and certificates as JSON text, parse that text back with Poco
 * and compare the fields with the fixture's own data. Going through a real parser means that badly
 * escaped quotes or backslashes in a name fail the test. Expected values come from X509Parser on
 * the same certificates, so they follow whatever the fixture generates. Two tests also take a
 * scan, change the store and render the older scan, which must still show the earlier state.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <set>

#include "pki/KeyStoreFolder.h"
#include "pki/KeyStoreListing.h"
#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using testpki::KeyStoreFixture;
using testpki::TestCert;

namespace {

// Malformed text makes the parser throw, and a top-level value other than an array makes extract
// throw, so either fails the calling test.
Poco::JSON::Array::Ptr parseArray(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Array::Ptr>();
}

// getValue converts to a string, so a JSON true and the string "true" both compare equal to
// "true". A missing key throws instead of giving an empty string.
std::string member(const Poco::JSON::Array::Ptr& array, size_t i, const std::string& key) {
    return array->getObject(static_cast<unsigned>(i))->getValue<std::string>(key);
}

// Array order and duplicates are kept, so callers can check both.
std::vector<std::string> column(const Poco::JSON::Array::Ptr& array, const std::string& key) {
    std::vector<std::string> values;
    for (size_t i = 0; i < array->size(); ++i) values.push_back(member(array, i, key));
    return values;
}

// The order holds only the address of issuer, which therefore has to stay alive until makeCert
// returns.
TestCert leaf(const std::string& cn, const TestCert& issuer, std::vector<std::string> usage) {
    testpki::CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", cn}};
    certSpec.issuer = &issuer;
    certSpec.ca = false;
    certSpec.keyUsage = std::move(usage);
    return testpki::makeCert(certSpec);
}

}  // namespace

TEST(KeyStoreListing, UserListParsesWithAnyFolderNameAndRendersItsSnapshot) {
    KeyStoreFixture store;
    std::string text;
    KeyStoreListing::listUsers(text, store.keyStore());
    EXPECT_EQ(text, "[]");

    const std::set<std::string> first = {"plain", "quote\"name", "back\\slash", "王小明"};
    for (const std::string& name : first) store.addUser(name, "pin");
    // Taken before "later" is added, so this list must keep exactly the four names in first.
    UserListPtr snapshot = store.keyStore().scanUsers();
    store.addUser("later", "pin");

    text.clear();
    KeyStoreListing::listUsers(text, store.keyStore());
    std::vector<std::string> names = column(parseArray(text), "filename");
    std::set<std::string> expected = first;
    expected.insert("later");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set comparison hides repeats; comparing the counts as well catches a user listed twice.
    EXPECT_EQ(names.size(), expected.size());

    // The earlier snapshot still renders what that scan found.
    text.clear();
    KeyStoreListing::listUsers(text, *snapshot, store.keyStore());
    names = column(parseArray(text), "filename");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), first);
    EXPECT_EQ(names.size(), first.size());
}

TEST(KeyStoreListing, PartnerListFiltersByUsageAndSkipsCaForFilters) {
    KeyStoreFixture store;
    testpki::CertOrder signingCaSpec;
    // By key usage alone this CA would match both filters, so its absence from the filtered cases
    // shows that being a CA is what excludes it.
    signingCaSpec.subject = {{"CN", "CA \"with\" \\ signing"}};
    signingCaSpec.ca = true;
    signingCaSpec.keyUsage = {"keyCertSign", "digitalSignature", "dataEncipherment"};
    const TestCert signingCa = testpki::makeCert(signingCaSpec);
    const TestCert authOnly = leaf("Auth Only", store.root, {"digitalSignature"});
    const TestCert confOnly = leaf("Conf Only", store.root, {"dataEncipherment", "keyEncipherment"});
    const TestCert both = leaf("Both \"Usages\"", store.root, {"digitalSignature", "dataEncipherment"});
    const TestCert neither = leaf("Neither", store.root, {"keyAgreement"});
    const std::vector<const TestCert*> all = {&store.root, &signingCa, &authOnly, &confOnly, &both, &neither};
    store.writePartnerFile(all);

    struct Case {
        std::string filter;
        std::vector<const TestCert*> listed;
    };
    // An empty filter lists everything, CAs included. Any other text than "Auth" is expected to
    // select as "Conf" does: confOnly and both, but not authOnly or neither.
    const std::vector<Case> cases = {
        {"", all},
        {"Auth", {&authOnly, &both}},
        {"Conf", {&confOnly, &both}},
        {"anything else", {&confOnly, &both}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("filter '" + c.filter + "'");
        std::string text;
        KeyStoreListing::listPartners(text, c.filter, store.keyStore());
        Poco::JSON::Array::Ptr array = parseArray(text);
        // Compared as vectors, so the order of the partner file matters too. A mismatch doesn't
        // stop the test, hence the loop below is bounded by both sizes.
        EXPECT_EQ(column(array, "serialNo"), testpki::serialsOf(c.listed));
        for (size_t i = 0; i < c.listed.size() && i < array->size(); ++i) {
            const X509Parser p(c.listed[i]->x509());
            EXPECT_EQ(member(array, i, "subject"), p.subjectRevLine());
            EXPECT_EQ(member(array, i, "subjectCn"), p.subjectCN());
            EXPECT_EQ(member(array, i, "notBefore"), p.notBefore());
            EXPECT_EQ(member(array, i, "notAfter"), p.notAfter());
            const bool ca = c.listed[i] == &store.root || c.listed[i] == &signingCa;
            EXPECT_EQ(member(array, i, "isCA"), ca ? "true" : "false");
        }
    }

    // Rendering a snapshot taken before the partner file changed.
    PartnerListPtr snapshot = store.keyStore().scanPartners();
    // The file now holds only the root, yet the snapshot must still render all six certificates.
    store.writePartnerFile({&store.root});
    std::string text;
    KeyStoreListing::listPartners(text, "", *snapshot);
    EXPECT_EQ(column(parseArray(text), "serialNo"), testpki::serialsOf(all));
}

TEST(KeyStoreListing, UsageListDescribesEachSerialOnce) {
    const TestCert root = testpki::makeCa("Usage \"Root\"");
    const TestCert both = leaf("Both", root, {"digitalSignature", "dataEncipherment"});
    const TestCert auth = leaf("Auth", root, {"digitalSignature", "nonRepudiation"});
    const TestCert conf = leaf("Conf \\ Quoted \"", root, {"dataEncipherment"});
    const TestCert neither = leaf("Neither", root, {"keyAgreement"});
    struct Row {
        const TestCert* cert;
        const char* isConf;
        const char* isAuth;
        const char* isCA;
        const char* usage;
    };
    // Rows follow first appearance in the input: both, auth, both, conf, neither, root, auth gives
    // five rows from seven certificates.
    const std::vector<Row> rows = {
        {&both, "true", "true", "false", "Signature, Encipherment"},
        {&auth, "false", "true", "false", "Signature"},
        {&conf, "true", "false", "false", "Encipherment"},
        {&neither, "false", "false", "false", ""},
        {&root, "false", "false", "true", ""},
    };
    ossl::X509StackPtr list(sk_X509_new_null());
    // sk_X509_push stores the bare pointer without taking a reference, so release() keeps the
    // temporary handle from dropping the one it holds.
    for (const TestCert* c : {&both, &auth, &both, &conf, &neither, &root, &auth})
        sk_X509_push(list.get(), ossl::share(c->x509()).release());

    std::string text;
    KeyStoreListing::listCertificates(text, list.get());
    Poco::JSON::Array::Ptr array = parseArray(text);
    // Stops here on a wrong count, because the loop indexes the array by row number.
    ASSERT_EQ(array->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const X509Parser p(rows[i].cert->x509());
        SCOPED_TRACE(p.subjectCN());
        EXPECT_EQ(member(array, i, "serialNo"), p.serialHex());
        EXPECT_EQ(member(array, i, "subject"), p.subjectRevLine());
        EXPECT_EQ(member(array, i, "subjectCn"), p.subjectCN());
        EXPECT_EQ(member(array, i, "issuer"), p.issuerRevLine());
        // Holds for the root's row as well, since it is its own issuer.
        EXPECT_EQ(member(array, i, "issuerCn"), "Usage \"Root\"");
        EXPECT_EQ(member(array, i, "notBefore"), p.notBefore());
        EXPECT_EQ(member(array, i, "notAfter"), p.notAfter());
        EXPECT_EQ(member(array, i, "isConf"), rows[i].isConf);
        EXPECT_EQ(member(array, i, "isAuth"), rows[i].isAuth);
        EXPECT_EQ(member(array, i, "isCA"), rows[i].isCA);
        EXPECT_EQ(member(array, i, "usage"), rows[i].usage);
    }

    text.clear();
    KeyStoreListing::listCertificates(text, std::vector<X509*>{});
    EXPECT_EQ(text, "[]");
}
