// Who may carry a partner's name: the partner's own certificate and its
// renewals by the same issuer key, nothing else, whether a look-alike copies
// the name's encoding or only how it reads, and whether the partner is in
// the partner file or was deleted from it.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ServiceError.h"
#include "pki/PartnerFileCache.h"
#include "pki/PartnerNames.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using testpki::CertOrder;
using testpki::KeyStoreFixture;
using testpki::TestCert;
using testpki::thrownCode;

namespace {

namespace fs = std::filesystem;

using Name = std::vector<std::pair<std::string, std::string>>;

// The look-alike cases below spell this name out again by hand: one in other letter case, one as a
// single CN holding the three entries in reverse order, "Partner One, O=ZAV Test, C=TW". A change
// here must be made there too, or those candidates stop resembling the partner and their refusal
// is no longer tested.
const Name PARTNER = {{"C", "TW"}, {"O", "ZAV Test"}, {"CN", "Partner One"}};
const Name SELF_SIGNED = {{"C", "TW"}, {"O", "ZAV Test"}, {"CN", "Self Partner"}};

// The cases count on two defaults: a null issuer gives a self-signed certificate, and a null key
// gives a new key, so a renewal under the old key has to pass that key in.
TestCert issue(const Name& subject, const TestCert* issuer, EVP_PKEY* key = nullptr, bool ca = false) {
    CertOrder certOrder;
    certOrder.subject = subject;
    certOrder.issuer = issuer;
    certOrder.key = key;
    certOrder.ca = ca;
    certOrder.keyUsage = ca ? std::vector<std::string>{"keyCertSign", "cRLSign"}
                            : std::vector<std::string>{"digitalSignature", "nonRepudiation"};
    return testpki::makeCert(certOrder);
}

// Reads the name back from an issued certificate, so that a look-alike can be ordered with the
// same entries in the same order. Only the value bytes are taken; the ASN.1 string type of an
// entry is dropped.
Name subjectOf(const TestCert& cert) {
    Name name;
    X509_NAME* x = X509_get_subject_name(cert.x509());
    for (int i = 0; i < X509_NAME_entry_count(x); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(x, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // The length is passed along because the data of an ASN1_STRING need not end in a null
        // byte and may contain one.
        name.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                      static_cast<size_t>(ASN1_STRING_length(value))));
    }
    return name;
}

// sk_X509_push stores the bare pointer and takes no reference, so each certificate gets one first;
// the stack's hold on it is then separate from that of the TestCert.
ossl::X509StackPtr stackOf(const std::vector<const TestCert*>& certs) {
    ossl::X509StackPtr stack(sk_X509_new_null());
    for (const TestCert* cert : certs) {
        X509_up_ref(cert->x509());
        sk_X509_push(stack.get(), cert->x509());
    }
    return stack;
}

// These pointers are borrowed, with no reference taken: they are valid only as long as the
// TestCert objects behind them.
std::vector<X509*> rawOf(const std::vector<const TestCert*>& certs) {
    std::vector<X509*> raw;
    for (const TestCert* cert : certs) raw.push_back(cert->x509());
    return raw;
}

std::string pemOf(const TestCert& cert) { return cert.certPem(); }

}  // namespace

// Each of the 12 candidates is tried in all 3 settings, 36 checks, and the expected verdict
// depends on the candidate alone: deleting a partner or its CA must not change who may carry the
// name.
TEST(PartnerNames, OnlyThePartnersCertificateAndItsRenewalsCarryItsName) {
    const TestCert root = issue({{"C", "TW"}, {"CN", "Names Root"}}, nullptr, nullptr, true);
    const ossl::PkeyPtr partnerKey = testpki::freshRsaKey();
    const TestCert partner = issue(PARTNER, &root, partnerKey.get());
    // A self-signed partner is its own issuer, so only this key can sign its renewal. The same
    // name is expected to pass with selfKey and to be refused with otherKey.
    const ossl::PkeyPtr selfKey = testpki::freshRsaKey();
    const TestCert selfSigned = issue(SELF_SIGNED, nullptr, selfKey.get());

    // What a page could bring.
    const ossl::PkeyPtr otherKey = testpki::freshRsaKey();
    const TestCert otherCa = issue({{"C", "TW"}, {"CN", "Other CA"}}, nullptr, nullptr, true);
    // Certificates signed by this one state the same issuer name as the partner's own. Only the
    // signing key tells them apart, so comparing issuer names would not be enough.
    const TestCert rootLookAlike = issue(subjectOf(root), nullptr, otherKey.get(), true);
    const struct {
        const char* what;
        TestCert candidate;
        bool carries;  // may carry the name it has
    } cases[] = {
        {"the partner's own certificate", partner.copy(), true},
        {"renewed by the same CA with a new key", issue(PARTNER, &root), true},
        {"renewed by the same CA with the same key", issue(PARTNER, &root, partnerKey.get()), true},
        {"self-signed partner renewed with its own key", issue(SELF_SIGNED, nullptr, selfKey.get()), true},
        {"an unrelated name from another CA", issue({{"CN", "Somebody Else"}}, &otherCa), true},
        {"self-signed with the partner's name", issue(PARTNER, nullptr, otherKey.get()), false},
        {"the self-signed partner's name with another key", issue(SELF_SIGNED, nullptr, otherKey.get()),
         false},
        {"the partner's name from another CA", issue(PARTNER, &otherCa), false},
        {"the partner's name from a CA named like the partner's", issue(PARTNER, &rootLookAlike), false},
        {"the partner's name in other letter case",
         issue({{"C", "TW"}, {"O", "zav test"}, {"CN", "PARTNER ONE"}}, &otherCa), false},
        {"one name entry that reads like the partner's three",
         issue({{"CN", "Partner One, O=ZAV Test, C=TW"}}, &root), false},
        {"the CA's name with another key", rootLookAlike.copy(), false},
    };
    // The last setting passes an empty file, so what is known of the root, whose key must vouch
    // for a renewal, can come only from the deleted list.
    const struct {
        const char* what;
        std::vector<const TestCert*> file, deleted;
    } settings[] = {
        {"in the partner file", {&root, &partner, &selfSigned}, {}},
        {"partners deleted, their CA in the file", {&root}, {&partner, &selfSigned}},
        {"everything deleted", {}, {&root, &partner, &selfSigned}},
    };
    for (const auto& setting : settings) {
        const ossl::X509StackPtr file = stackOf(setting.file);
        const PartnerNames names(file.get(), rawOf(setting.deleted));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(setting.what) + ": " + c.what);
            // An empty string means the candidate may carry its name; otherwise the text explains
            // the refusal. It must contain the subject line in the candidate's own spelling, also
            // for the one in other letter case.
            const std::string clash = names.clash(c.candidate.x509());
            EXPECT_EQ(clash.empty(), c.carries) << clash;
            if (!c.carries) {
                // The refusal names whose name it is.
                EXPECT_NE(clash.find(X509Parser(c.candidate.x509()).subjectRevLine()), std::string::npos)
                    << clash;
                EXPECT_NE(clash.find("serial "), std::string::npos) << clash;
            }
        }
    }
}

// A chain of trusted certificates is not enough: every certificate in it
// must carry its name by right.
TEST(PartnerNames, AChainThroughATrustedLookAlikeFailsTheChainCheck) {
    const TestCert root = issue({{"C", "TW"}, {"CN", "Chain Root"}}, nullptr, nullptr, true);
    const TestCert partner = issue(PARTNER, &root);
    const TestCert ownCa = issue({{"C", "TW"}, {"CN", "Page's Own CA"}}, nullptr, nullptr, true);
    const TestCert lookAlike = issue(PARTNER, &ownCa);
    // No key is passed, so this copy shares the root's name but not its key. Cases three and four
    // trust both at once.
    const TestCert rootCopy = issue(subjectOf(root), nullptr, nullptr, true);
    const TestCert underCopy = issue({{"CN", "Under The Copy"}}, &rootCopy);

    // In all four cases the chain verifies without the name check, so a refusal can come only from
    // the names. In the third case the signer is the genuine partner, yet it is refused, because a
    // trusted copy makes its CA's name doubtful.
    const struct {
        const char* what;
        std::vector<const TestCert*> trusted;
        const TestCert* signer;
        bool chains;  // without the name check
        bool believed;
    } cases[] = {
        {"the partner", {&root, &partner, &ownCa}, &partner, true, true},
        {"a look-alike under a CA the page imported", {&root, &partner, &ownCa}, &lookAlike, true, false},
        {"a partner whose CA's name another trusted CA copies",
         {&root, &rootCopy, &partner},
         &partner,
         true,
         false},
        {"a certificate under the copy of the CA's name",
         {&root, &rootCopy, &partner},
         &underCopy,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ossl::X509StackPtr trusted = stackOf(c.trusted);
        // The names come from the same stack that serves as trust list, with nothing deleted, so a
        // look-alike has to clash with a certificate that is itself trusted here.
        const PartnerNames names(trusted.get(), {});
        X509Parser parser(c.signer->x509());
        EXPECT_EQ(thrownCode([&] { parser.verifyCert(nullptr, trusted.get()); }), c.chains ? "" : "EM0016");
        // Emptied between the two calls, so that the last message examined below was left by the
        // check with names.
        testpki::errorList().clear();
        EXPECT_EQ(thrownCode([&] { parser.verifyCert(nullptr, trusted.get(), nullptr, &names); }),
                  c.believed ? "" : "EM0016");
        if (!c.believed) {
            // Has to be an ASSERT: back() on an empty list is undefined, so the test must stop
            // here.
            ASSERT_FALSE(testpki::errorList().empty());
            // rfind with position 0 tests for a prefix: it returns 0 only if the message begins
            // with this text.
            EXPECT_EQ(testpki::errorList().back().rfind("Verify Cert. Chain Fail: ", 0), 0u)
                << testpki::errorList().back();
            EXPECT_NE(testpki::errorList().back().find("carries the name of"), std::string::npos)
                << testpki::errorList().back();
        }
    }
}

// The partner file's names come with the record of the certificates
// deleted from it; a record others may write, or a damaged one, is refused,
// and a full one takes no more.
TEST(PartnerNames, DeletedPartnersAreRecordedBesideThePartnerFile) {
    KeyStoreFixture store;
    const std::string record = PartnerFileCache::deletedRecordPath(store.tpPath());
    EXPECT_EQ(record, store.folder() + "/TP-deleted.pem");
    const TestCert lookAlike = issue(subjectOf(store.partnerAuth), nullptr);
    // The partner file is opened anew on each call, so the answer reflects the partner file and
    // the record as they are at that moment.
    auto clashOf = [&](const TestCert& cert) {
        return Pkcs12File::open(store.keyStore(), store.tpPath(), "")->partnerNames()->clash(cert.x509());
    };

    // Deleted: kept once, whatever the number of deletions.
    EXPECT_TRUE(clashOf(lookAlike).find("a certificate of the partner file") != std::string::npos);
    // Drops partnerAuth from the file without recording the deletion. From here on, only the
    // record can protect its name.
    store.writePartnerFile({&store.root, &store.partnerConf});
    EXPECT_EQ(clashOf(lookAlike), "") << "the name is free before the deletion is recorded";
    // The second call finds the certificate already recorded and must still return true; the count
    // below stays at 1, so repeated deletions do not use up room.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(
            PartnerFileCache::keepDeleted(store.keyStore(), store.tpPath(), store.partnerAuth.x509()));
    EXPECT_EQ(testpki::pemCertificates(testpki::readFile(record)).size(), 1u);
    EXPECT_NE(clashOf(lookAlike).find("a certificate deleted from the partner file"), std::string::npos);
    EXPECT_EQ(clashOf(store.partnerAuth), "") << "the deleted partner itself may come back";
    struct stat info {};
    ASSERT_EQ(::stat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Others may write it, or it is damaged: names cannot be told, nothing is believed.
    ::chmod(record.c_str(), 0622);
    // Mode 0622 lets group and others write. The lookup throws instead of returning a clash or an
    // empty string, so a caller cannot take it for a free name.
    EXPECT_EQ(thrownCode([&] { clashOf(lookAlike); }), "EM0068");
    ::chmod(record.c_str(), 0600);
    const std::string kept = testpki::readFile(record);
    // The intact certificate stays in front of the bad block: one unreadable entry makes the whole
    // record fail, rather than being skipped.
    testpki::writeFile(record,
                       kept + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(thrownCode([&] { clashOf(lookAlike); }), "EM0043");
    // Adding to a damaged record throws as well, which differs from the plain false given for a
    // full one.
    EXPECT_EQ(thrownCode([&] {
                  PartnerFileCache::keepDeleted(store.keyStore(), store.tpPath(), store.partnerConf.x509());
              }),
              "EM0043");

    // Full: the next deletion is not recorded (the caller refuses it).
    std::string full;
    // The limit counts entries, not distinct certificates: copies of the root alone fill the
    // record. The certificate tried next is not among them, so it cannot pass as already kept.
    for (size_t i = 0; i < PartnerFileCache::MAX_DELETED_PARTNERS; ++i) full += pemOf(store.root);
    testpki::writeFile(record, full);
    EXPECT_FALSE(PartnerFileCache::keepDeleted(store.keyStore(), store.tpPath(), store.partnerConf.x509()));
    // A refused addition must leave the record as it was, byte for byte, with no older entry
    // pushed out.
    EXPECT_EQ(testpki::readFile(record), full);
    fs::remove(record);
    // A missing record counts as no deletions and is no error, so the name that clashed while the
    // record listed partnerAuth is free again.
    EXPECT_EQ(clashOf(lookAlike), "");
}
