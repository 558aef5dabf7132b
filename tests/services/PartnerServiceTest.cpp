// The partner certificate services through the dispatch (one test over the real WebSocket): the three
// partner lists and the user's list, import, delete and the chain check,
// judged against the certificates the tests made and against openssl's
// reading of TP.pfx.

#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <regex>

#include "base/AtomicFile.h"
#include "pki/KeyStoreFolder.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"
#include "services/ListingCache.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::World;
using testpki::TestCert;

namespace {

namespace fs = std::filesystem;

// Returns null when the member is missing or is not an array, so callers have to test the pointer
// before they use it.
Poco::JSON::Array::Ptr certList(const Answer& a) {
    if (!a.has("certList")) return nullptr;
    Poco::Dynamic::Var list = a.data->get("certList");
    // The type is compared first because extract throws on a type that does not match.
    if (list.type() != typeid(Poco::JSON::Array::Ptr)) return nullptr;
    return list.extract<Poco::JSON::Array::Ptr>();
}

// The serial numbers in the order listed. An answer without a list gives the same empty result as
// an empty list, so the tests check the success or error of the answer separately where that
// matters.
std::vector<std::string> listedSerials(const Answer& a) {
    std::vector<std::string> serials;
    if (Poco::JSON::Array::Ptr list = certList(a))
        for (unsigned i = 0; i < list->size(); ++i)
            serials.push_back(list->getObject(i)->getValue<std::string>("serialNo"));
    return serials;
}

std::string tpPath() { return World::get().store().tpPath(); }

// The partner file holds exactly `certs`, in order, for openssl.
void expectPartnerFile(const std::vector<const TestCert*>& certs) {
    // An unreadable file and an empty one could both come back without serials. The flag tells
    // them apart.
    bool opened = false;
    EXPECT_EQ(svctest::opensslPartnerSerials(tpPath(), &opened), testpki::serialsOf(certs));
    EXPECT_TRUE(opened) << "openssl cannot open TP.pfx with the empty password";
}

// The certificates of the world's partner file, in order.
std::vector<const TestCert*> worldPartners() {
    // The order matters, since the serials are compared position by position. The pointers belong
    // to the World and are not to be freed.
    World& w = World::get();
    return {&w.store().root, &w.store().partnerAuth, &w.store().partnerConf, &w.expiredPartner(),
            &w.strayPartner()};
}

// Copies the first list and appends to the copy, matching how an import adds at the end of the
// partner file.
std::vector<const TestCert*> plus(std::vector<const TestCert*> list, std::vector<const TestCert*> more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

// Puts the key file type and the user in front of the given members. It sends no password;
// requests that need one add "pin" themselves.
svctest::Fields asAlice(svctest::Fields more) {
    svctest::Fields fields = {{"type", "0"}, {"slot", "alice"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// A certificate with the serial number of another one.
TestCert sameSerialAs(const TestCert& other, const TestCert& issuer) {
    // Subject and key usage are its own, while issuer and serial can equal those of the other
    // certificate. That lets the import test show what counts as already present.
    testpki::CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", "Same Serial"}};
    certSpec.issuer = &issuer;
    certSpec.ca = false;
    certSpec.keyUsage = {"dataEncipherment"};
    // serialHex gives bare digits, and the 0x marks them as hexadecimal.
    certSpec.serial = "0x" + svctest::serialHex(other.x509());
    return testpki::makeCert(certSpec);
}

// Points the key store somewhere else while alive, then back at the world's.
class OtherKeyStore {
public:
    // Has to be a named object, because the other folder is in force only as long as it lives.
    explicit OtherKeyStore(const std::string& folder) : _settings(at(folder)) {}

private:
    // Works on a copy of the world's settings, so that one field changes and the rest stay as the
    // world has them.
    static Settings at(const std::string& folder) {
        Settings settings = World::get().settings();
        settings.keyStoreFolder = folder;
        return settings;
    }
    svctest::WorldSettings _settings;
};

}  // namespace

// What each list shows of a partner file holding a CA, a signing partner, an
// encryption partner, a partner with both bits and a CA with the signing bit.
TEST(PartnerLists, FiltersAndUsageTexts) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    testpki::CertOrder signingCaSpec;
    signingCaSpec.subject = {{"C", "TW"}, {"O", "ZAV \"Quoted\" Org"}, {"CN", "Signing CA"}};
    // A CA that also has the signing bit shows that the signing list leaves CAs out whatever their
    // key usage. The quotes in its organization name test the escaping of the subject in the
    // answer.
    signingCaSpec.ca = true;
    signingCaSpec.keyUsage = {"digitalSignature", "keyCertSign"};
    const TestCert signingCa = testpki::makeCert(signingCaSpec);
    const TestCert& root = w.store().root;
    const TestCert& auth = w.store().partnerAuth;
    const TestCert& conf = w.store().partnerConf;
    // Carries both usage bits, so it belongs in the encryption list and in the signing list.
    const TestCert& both = w.expiredPartner();
    testpki::writeCertsPkcs12(tpPath(), {&root, &auth, &conf, &both, &signingCa}, "");

    // The first list takes partners with the encipherment bit and the second those with the
    // signing bit, both without CAs. The third shows the whole file.
    const struct {
        const char* path;
        const char* func;
        std::vector<const TestCert*> listed;
    } lists[] = {
        {"/ws/listTpCert", "listTpCert", {&conf, &both}},
        {"/ws/listTpAuthCert", "listTpAuthCert", {&auth, &both}},
        {"/ws/listAllTpFileCert", "listAllTpFileCert", {&root, &auth, &conf, &both, &signingCa}},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.path);
        // These lists check no request member at all.
        Answer a = svctest::ask(list.path, {});
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("func"), list.func);
        // Compares the order too, so a list has to keep the order of the partner file.
        EXPECT_EQ(listedSerials(a), testpki::serialsOf(list.listed));
        Poco::JSON::Array::Ptr objects = certList(a);
        for (unsigned i = 0; objects && i < objects->size(); ++i) {
            Poco::JSON::Object::Ptr entry = objects->getObject(i);
            X509* cert = list.listed[i]->x509();
            EXPECT_EQ(entry->getValue<std::string>("subject"), svctest::reversedSubject(cert));
            // The flags travel as the strings "true" and "false", not as JSON booleans.
            EXPECT_EQ(entry->getValue<std::string>("isCA"),
                      cert == root.x509() || cert == signingCa.x509() ? "true" : "false");
            // regex_match covers the whole string, so "2031-05-09 08:07:06 GMT" passes and a
            // trailing character does not.
            EXPECT_TRUE(std::regex_match(entry->getValue<std::string>("notAfter"),
                                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT)")));
            // Fixes the number of members, so adding one to the entries means changing this count.
            EXPECT_EQ(entry->size(), 6u);
        }
    }

    // The user's list filters nothing and describes the usage instead. A certificate with both
    // bits reads "Signature, Encipherment", and the root, with neither, has an empty text.
    const struct {
        const TestCert* cert;
        const char *isConf, *isAuth, *isCA, *usage;
    } usages[] = {
        {&root, "false", "false", "true", ""},
        {&auth, "false", "true", "false", "Signature"},
        {&conf, "true", "false", "false", "Encipherment"},
        {&both, "true", "true", "false", "Signature, Encipherment"},
        {&signingCa, "false", "true", "true", "Signature"},
    };
    Answer a = svctest::ask("/ws/listUserTpCert", asAlice({}));
    ASSERT_TRUE(a.success) << a;
    EXPECT_EQ(a.str("func"), "listUserTpCert");
    Poco::JSON::Array::Ptr objects = certList(a);
    ASSERT_TRUE(objects) << a;
    // Stops the test on a different length, since the loop below uses the same index for usages.
    ASSERT_EQ(objects->size(), std::size(usages)) << a;
    for (unsigned i = 0; i < objects->size(); ++i) {
        SCOPED_TRACE(svctest::reversedSubject(usages[i].cert->x509()));
        Poco::JSON::Object::Ptr entry = objects->getObject(i);
        EXPECT_EQ(entry->getValue<std::string>("serialNo"), svctest::serialHex(usages[i].cert->x509()));
        EXPECT_EQ(entry->getValue<std::string>("isConf"), usages[i].isConf);
        EXPECT_EQ(entry->getValue<std::string>("isAuth"), usages[i].isAuth);
        EXPECT_EQ(entry->getValue<std::string>("isCA"), usages[i].isCA);
        EXPECT_EQ(entry->getValue<std::string>("usage"), usages[i].usage);
        // No issuer was set for the signing CA, so it is self-signed and shows its own name. The
        // others were issued by the test root.
        EXPECT_EQ(entry->getValue<std::string>("issuerCn"),
                  usages[i].cert == &signingCa ? "Signing CA" : "ZAV Test Root");
    }

    // The user's list needs a user.
    const struct {
        svctest::Fields fields;
        const char *error, *message;
    } failures[] = {
        {{{"type", "1"}, {"slot", "alice"}}, "EM0008", "不支援此種憑證"},
        {{{"type", "0"}, {"slot", "nobody"}}, "EM0004", "憑證不存在"},
    };
    for (const auto& failure : failures) {
        Answer f = svctest::ask("/ws/listUserTpCert", failure.fields);
        EXPECT_EQ(f.error, failure.error) << f;
        EXPECT_EQ(f.messages, std::vector<std::string>{failure.message}) << f;
        // A refused request must not carry even an empty list.
        EXPECT_FALSE(f.has("certList")) << f;
    }
}

TEST(ImportCert, NewPresentRepeatedAndUnreadableCertificates) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const TestCert fresh = testpki::makeLeaf("Import Auth", w.store().root);
    const TestCert freshConf = testpki::makeLeaf("Import Conf", w.store().root, {"dataEncipherment"});
    // Shares issuer and serial with fresh but has another subject, and the import must still
    // answer "Already Exist" for it.
    const TestCert twin = sameSerialAs(fresh, w.store().root);
    // The PEM frame is well formed but its content is no certificate, so the import gets past the
    // markers and fails at parsing with EM0081.
    const std::string garbage =
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const std::vector<const TestCert*> before = worldPartners();
    // A null addAuth or addConf means the answer must lack that member. An empty after means the
    // file must not be written, which differs from rewriting it with the same content.
    struct Case {
        const char* label;
        std::string authCert, confCert;
        const char* error;                   // "" for success
        const char *addAuth, *addConf;       // null: member absent
        std::vector<const TestCert*> after;  // null entries: the file stays byte for byte
    };
    // Certificates are handled one after the other, the authentication one first. When the second
    // is unreadable the request fails with EM0081, yet the first stays in the file and is reported
    // as "Success". The same text given twice is added once and gets no second member, and a pair
    // that is already present counts as success.
    const std::vector<Case> cases = {
        {"new authentication certificate", fresh.certPem(), "", "", "Success", nullptr,
         plus(before, {&fresh})},
        {"new pair", fresh.certPem(), freshConf.certPem(), "", "Success", "Success",
         plus(before, {&fresh, &freshConf})},
        {"only a confidentiality certificate", "", freshConf.certPem(), "", nullptr, "Success",
         plus(before, {&freshConf})},
        {"the same text twice", fresh.certPem(), fresh.certPem(), "", "Success", nullptr,
         plus(before, {&fresh})},
        {"a new one and one with its serial", fresh.certPem(), twin.certPem(), "", "Success", "Already Exist",
         plus(before, {&fresh})},
        {"already present",
         w.store().partnerAuth.certPem(),
         w.store().partnerConf.certPem(),
         "",
         "Already Exist",
         "Already Exist",
         {}},
        {"unreadable", garbage, "", "EM0081", nullptr, nullptr, {}},
        {"readable then unreadable", fresh.certPem(), "not PEM at all", "EM0081", "Success", nullptr,
         plus(before, {&fresh})},
        {"nothing given", "", "", "EM0092", nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the original bytes. Otherwise fresh, added by the first case,
        // would be "Already Exist" in the next.
        testpki::writeFile(tpPath(), guard.original());
        // Taken after the file was put back, as that write changes the stamp as well.
        const svctest::FileStamp untouched = svctest::fileStamp(tpPath());
        Answer a = call("/ws/importCert", asAlice({{"authCert", c.authCert}, {"confCert", c.confCert}}));
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_EQ(a.error, c.error) << a;
        EXPECT_EQ(a.str("func"), "importCert");
        // Checks both directions: an expected member must be there and an unexpected one must not.
        EXPECT_EQ(a.has("addAuthCert"), c.addAuth != nullptr) << a;
        EXPECT_EQ(a.has("addConfCert"), c.addConf != nullptr) << a;
        if (c.addAuth) {
            EXPECT_EQ(a.str("addAuthCert"), c.addAuth);
        }
        if (c.addConf) {
            EXPECT_EQ(a.str("addConfCert"), c.addConf);
        }
        if (std::string(c.error) == "EM0081") {
            EXPECT_TRUE(a.mentions("憑證內容解析失敗")) << a;
        }
        // Cases that add nothing compare the stamp, so a rewrite with equal content is noticed
        // too.
        if (c.after.empty()) {
            EXPECT_TRUE(svctest::fileStamp(tpPath()) == untouched) << "the partner file was rewritten";
        } else {
            expectPartnerFile(c.after);
            struct stat st {};
            ASSERT_EQ(::stat(tpPath().c_str(), &st), 0);
            // The mask drops the file type bits and leaves the permissions. An import must leave
            // the file readable and writable by its owner alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }

    // The next requests see the new list.
    testpki::writeFile(tpPath(), guard.original());
    // A second import into a restored file, followed at once by a list, so a list kept from before
    // the import would show up here.
    ASSERT_TRUE(call("/ws/importCert", asAlice({{"confCert", freshConf.certPem()}})).success);
    // The root and the signing partner are missing because this list shows partners for
    // encryption. The new certificate comes last, as it was appended.
    EXPECT_EQ(
        listedSerials(call("/ws/listTpCert", {})),
        testpki::serialsOf({&w.store().partnerConf, &w.expiredPartner(), &w.strayPartner(), &freshConf}));
}

// A write that fails keeps the file whole and what was added before it.
TEST(ImportCert, FailedWriteReportsItsCodeAndKeepsEarlierAdditions) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const TestCert first = testpki::makeLeaf("Saved First", w.store().root);
    const TestCert second = testpki::makeLeaf("Never Saved", w.store().root, {"dataEncipherment"});
    // Static, so the lambda can use it without a capture, and atomic, as the hook may run on a
    // worker's thread. It is set to 0 below because a repeated run of the test would keep the old
    // count.
    static std::atomic<int> writes{0};
    writes = 0;
    // The second write fails half way.
    World::get().faults().onStep(
        [](AtomicFile::Step step) { return step != AtomicFile::Step::HalfWritten || ++writes < 2; });
    Answer a =
        call("/ws/importCert", asAlice({{"authCert", first.certPem()}, {"confCert", second.certPem()}}));
    // Taken off before the checks, so that a failed assertion can't leave the fault in place for
    // later tests.
    World::get().faults().onStep(nullptr);
    EXPECT_EQ(a.error, "EM0096") << a;
    EXPECT_EQ(a.messages, std::vector<std::string>{"檔案無寫入權限:" + tpPath()}) << a;
    EXPECT_EQ(a.str("addAuthCert"), "Success");
    EXPECT_FALSE(a.has("addConfCert"));
    // The first certificate is in the file although the request failed, so each addition is saved
    // by a write of its own.
    expectPartnerFile(plus(worldPartners(), {&first}));
    // A write that broke off must not leave a partial file beside TP.pfx. Folders are skipped,
    // since the users' own folders live here too.
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(w.store().folder()))
        if (entry.is_regular_file() && entry.path().filename() != "TP.pfx")
            leftovers.push_back(entry.path().filename());
    EXPECT_EQ(leftovers, std::vector<std::string>{});
}

namespace {

// A partner certificate whose DER is `filler` bytes plus a few hundred (a
// private extension carries the filler).
TestCert bulkyPartner(const TestCert& issuer, size_t filler, const std::string& cn = "Bulky Partner") {
    // The extension value is a DER octet string: tag 04, then 84, which says that four length
    // bytes follow.
    std::string der = "\x04\x84";
    // Writes the length with the highest byte first. A filler of 64336 bytes, hexadecimal FB50,
    // gives 00 00 FB 50.
    for (int shift = 24; shift >= 0; shift -= 8) der += static_cast<char>((filler >> shift) & 0xff);
    der += std::string(filler, 'z');
    testpki::CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", cn}};
    certSpec.issuer = &issuer;
    certSpec.ca = false;
    certSpec.keyUsage = {"digitalSignature", "dataEncipherment"};
    certSpec.extensions.push_back({"1.3.6.1.4.1.55555.1", "", der, false});
    return testpki::makeCert(certSpec);
}

// With a null output pointer i2d_X509 writes nothing and returns the length of the encoding.
int derSize(const TestCert& cert) { return i2d_X509(cert.x509(), nullptr); }

}  // namespace

// Partner certificates larger than a real one are refused, and the partner
// file goes on serving.
TEST(ImportCert, OversizeCertificatesAreRefusedAndThePartnerFileKeepsServing) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const int bound = Pkcs12File::MAX_PARTNER_CERTIFICATE_SIZE;
    // The 1200 bytes leave room for names, key and signature around the filler. The oversize one
    // has a filler as long as the bound, so whatever surrounds it takes it over.
    const TestCert largest =
        bulkyPartner(w.store().root, static_cast<size_t>(bound) - 1200, "Largest Partner");
    const TestCert oversize = bulkyPartner(w.store().root, static_cast<size_t>(bound), "Oversize Partner");
    // Both sizes are checked, because the cases below mean nothing if a certificate falls on the
    // wrong side of the bound.
    ASSERT_LE(derSize(largest), bound);
    ASSERT_GT(derSize(oversize), bound);

    const svctest::FileStamp untouched = svctest::fileStamp(tpPath());
    Answer refused = call("/ws/importCert", asAlice({{"authCert", oversize.certPem()}}));
    // Too large has its own code: EM0093, not the EM0081 of unreadable text.
    EXPECT_EQ(refused.error, "EM0093") << refused;
    EXPECT_TRUE(refused.mentions("交易夥伴憑證匯入失敗")) << refused;
    EXPECT_FALSE(refused.has("addAuthCert"));
    EXPECT_TRUE(svctest::fileStamp(tpPath()) == untouched) << "the partner file was rewritten";
    // A confidentiality certificate is bounded too, after a good one.
    Answer half =
        call("/ws/importCert", asAlice({{"authCert", largest.certPem()}, {"confCert", oversize.certPem()}}));
    EXPECT_EQ(half.error, "EM0093") << half;
    // The good certificate is kept and reported although the request as a whole fails.
    EXPECT_EQ(half.str("addAuthCert"), "Success");
    EXPECT_FALSE(half.has("addConfCert"));
    expectPartnerFile(plus(worldPartners(), {&largest}));

    Answer listed = call("/ws/listAllTpFileCert", {});
    EXPECT_TRUE(listed.success) << listed;
    EXPECT_EQ(listedSerials(listed), testpki::serialsOf(plus(worldPartners(), {&largest})));
    // A signature by alice shows that the service goes on working with the large certificate in
    // its partner file. The underscore is there because signed is a keyword.
    Answer signed_ = call("/ws/sign", asAlice({{"pin", w.alice().password}, {"data", "still serving"}}));
    EXPECT_TRUE(signed_.success) << signed_;
}

// No write makes the partner file larger than the service reads: an import
// or a login that would is refused and leaves the file byte for byte.
TEST(PartnerFileSize, WritesPastTheReadBoundAreRefusedAndTheFileStaysAsItWas) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    // Signed, because the differences below can be negative.
    const long long bound = Pkcs12File::MAX_FILE_SIZE;
    // A partner file a few hundred bytes under the bound: any certificate
    // more pushes it over.
    size_t filler = static_cast<size_t>(bound) - 4096;
    std::unique_ptr<TestCert> bulky;
    std::string near;
    // What the container adds to the filler is not known beforehand, so each round builds the
    // file, measures it and aims 300 bytes under the bound. At 3000 bytes under, the filler grows
    // by 2700; at 500 over, it shrinks by 800.
    for (int round = 0; round < 4; ++round) {
        // Held outside the loop, since the final list is compared with the certificate of the last
        // round.
        bulky.reset(new TestCert(bulkyPartner(w.store().root, filler)));
        near = testpki::pkcs12Bytes(nullptr, {bulky.get()}, "", false, false);
        const long long size = static_cast<long long>(near.size());
        if (size <= bound && size > bound - 600) break;
        filler = static_cast<size_t>(static_cast<long long>(filler) + (bound - 300 - size));
    }
    // Four rounds may end without a hit, so the window is checked again: at or under the bound, by
    // less than 600 bytes.
    ASSERT_LE(static_cast<long long>(near.size()), bound);
    ASSERT_GT(static_cast<long long>(near.size()), bound - 600);
    const TestCert small = testpki::makeLeaf("Small Partner", w.store().root);

    // Both requests write the partner file, as a login adds the user's own certificates to it.
    const struct {
        const char* label;
        const char* path;
        svctest::Fields fields;
    } cases[] = {
        {"import", "/ws/importCert", asAlice({{"authCert", small.certPem()}})},
        {"login", "/ws/KX_Login", asAlice({{"pin", w.alice().password}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testpki::writeFile(tpPath(), near);
        const svctest::FileStamp before = svctest::fileStamp(tpPath());
        Answer a = call(c.path, c.fields);
        // The code differs from the EM0093 of a single oversize certificate: here the small one is
        // acceptable and the file as a whole would be too large.
        EXPECT_EQ(a.error, "EM0031") << a.error;
        EXPECT_TRUE(a.mentions("建立憑證失敗")) << a.error;
        EXPECT_TRUE(svctest::fileStamp(tpPath()) == before) << "the partner file was rewritten";
        // The file is still read and listed.
        Answer listed = call("/ws/listAllTpFileCert", {});
        EXPECT_TRUE(listed.success) << listed.error;
        // Also shows that a file this close to the bound is still accepted for reading.
        EXPECT_EQ(listedSerials(listed), testpki::serialsOf({bulky.get()}));
    }
}

TEST(DeleteTpCert, DeletedPartnersLeaveEveryListAndUnknownOnesTouchNothing) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const TestCert& conf = w.store().partnerConf;
    // A partner file given with the same certificate twice.
    testpki::writeCertsPkcs12(tpPath(),
                              {&w.store().root, &conf, &w.store().partnerAuth, &conf, &w.strayPartner()}, "");
    // The serial is what a delete request names, and both copies of the certificate carry it.
    const std::string serial = svctest::serialHex(conf.x509());

    Answer a = call("/ws/delTpCert", {{"type", "0"}, {"remoteDn", serial}});
    ASSERT_TRUE(a.success) << a;
    EXPECT_EQ(a.str("func"), "delTpCert");
    EXPECT_EQ(a.str("remove"), "true");
    // One request removes both copies, and the others keep their order.
    expectPartnerFile({&w.store().root, &w.store().partnerAuth, &w.strayPartner()});
    for (const char* path : {"/ws/listTpCert", "/ws/listAllTpFileCert"}) {
        std::vector<std::string> listed = listedSerials(call(path, {}));
        EXPECT_EQ(std::count(listed.begin(), listed.end(), serial), 0) << path;
    }

    // Stamped after the successful delete, as the refused requests below are measured against this
    // state.
    const svctest::FileStamp untouched = svctest::fileStamp(tpPath());
    // The first row repeats the delete that just succeeded, so the serial is now unknown and gives
    // EM0004, the same as one that was not in the file before.
    const struct {
        svctest::Fields fields;
        const char *error, *message;
    } failures[] = {
        {{{"type", "0"}, {"remoteDn", serial}}, "EM0004", "憑證不存在"},
        {{{"type", "0"}, {"remoteDn", "7FFFFFFFFFFFFFFF01"}}, "EM0004", "憑證不存在"},
        {{{"type", "0"}, {"remoteDn", ""}}, "EM0083", "交易夥伴憑證名稱為空值"},
        {{{"type", "3"}, {"remoteDn", serial}}, "EM0008", "不支援此種憑證"},
    };
    for (const auto& failure : failures) {
        Answer f = call("/ws/delTpCert", failure.fields);
        EXPECT_EQ(f.error, failure.error) << f;
        EXPECT_EQ(f.messages, std::vector<std::string>{failure.message}) << f;
        EXPECT_FALSE(f.has("remove")) << f;
    }
    EXPECT_TRUE(svctest::fileStamp(tpPath()) == untouched);

    // A write that fails leaves the file as it was and says why.
    World::get().faults().failWritesUnder("/");
    Answer failed =
        call("/ws/delTpCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(w.strayPartner().x509())}});
    // An empty prefix ends the fault, which has to happen before later tests write again.
    World::get().faults().failWritesUnder("");
    EXPECT_EQ(failed.error, "EM0096") << failed;
    EXPECT_FALSE(failed.has("remove"));
    EXPECT_EQ(testpki::readFile(tpPath()), untouched.bytes);
}

TEST(VerifyCert, PartnersChainToThePartnerFileOrFail) {
    World& w = World::get();
    // The signing partner leads to the root in the same file, and the root stands for itself. The
    // stray partner is in the file but its issuer is not, so being listed is not enough to be
    // trusted.
    const struct {
        const TestCert* partner;
        const char* error;
    } cases[] = {
        {&w.store().partnerAuth, ""},
        {&w.store().root, ""},
        {&w.strayPartner(), "EM0016"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(svctest::reversedSubject(c.partner->x509()));
        Answer a =
            call("/ws/verifyCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(c.partner->x509())}});
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_EQ(a.str("func"), "verifyCert");
        EXPECT_EQ(a.error, c.error) << a;
        // On failure the answer has no istrust member at all, rather than one that says "false".
        // The end of the message is OpenSSL's own text for a missing issuer.
        if (*c.error) {
            EXPECT_FALSE(a.has("istrust"));
            EXPECT_EQ(
                a.messages,
                std::vector<std::string>{"Verify Cert. Chain Fail: unable to get local issuer certificate"})
                << a;
        } else {
            EXPECT_EQ(a.str("istrust"), "true");
        }
    }
    // Type 2 is accepted here without a slot, so the request gets as far as the search for the
    // serial.
    Answer unknown = call("/ws/verifyCert", {{"type", "2"}, {"remoteDn", "00"}});
    EXPECT_EQ(unknown.error, "EM0004") << unknown;
}

// Card requests name no user: they use the key store folder's own partner
// file, making the folder and provisioning the file when missing.
TEST(CardPartnerFile, MadeAndProvisionedBeforeItIsListedOrEdited) {
    World& w = World::get();
    const int slot = w.slotOf(CardKind::Sha256);
    testpki::TempDir scratch("zavpartners");
    // Becomes the working folder below, which is where the shipped partner file is placed later.
    const std::string work = scratch.mkdir("work");
    // Nothing creates this folder, not even its parent, so the service has to make both.
    const std::string folder = scratch.path() + "/home/morvessa";
    const TestCert shippedRoot = testpki::makeCa("Shipped Root");
    const TestCert shippedPartner = testpki::makeLeaf("Shipped Partner", shippedRoot);
    // Kept as bytes, so that the provisioned file can be compared with it exactly.
    const std::string shipped =
        testpki::pkcs12Bytes(nullptr, {&shippedRoot, &shippedPartner}, "", false, false);
    OtherKeyStore other(folder);
    testpki::ScopedWorkingFolder cwd(work);

    // No partner file anywhere.
    Answer missing = call("/ws/listUserTpCert", {{"type", "2"}, {"slot", slot}});
    // With nothing to provision from, the request fails and the message names TP.pfx in the folder
    // above the working one.
    EXPECT_EQ(missing.error, "EM0020") << missing;
    EXPECT_EQ(missing.messages,
              std::vector<std::string>{"Can't Find TP.pfx : " + scratch.path() + "/TP.pfx"});

    testpki::writeFile(work + "/TP.pfx", shipped);
    // Clears whatever the failed request may have created, so that the next one again starts
    // without a folder.
    fs::remove_all(scratch.path() + "/home");
    Answer a = call("/ws/listUserTpCert", {{"type", "2"}, {"slot", slot}});
    ASSERT_TRUE(a.success) << a;
    EXPECT_EQ(listedSerials(a), testpki::serialsOf({&shippedRoot, &shippedPartner}));
    // The file in the key store is an exact copy of the shipped one, not a new container with the
    // same certificates.
    EXPECT_EQ(testpki::readFile(folder + "/TP.pfx"), shipped);
    // The new folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    const TestCert newcomer = testpki::makeLeaf("Card Import", shippedRoot);
    // Removes the file but leaves the folder. The import has to provision it first and then add,
    // which is why three certificates are expected and not just the newcomer.
    fs::remove(folder + "/TP.pfx");
    Answer imported =
        call("/ws/importCert", {{"type", "2"}, {"slot", slot}, {"authCert", newcomer.certPem()}});
    ASSERT_TRUE(imported.success) << imported;
    EXPECT_EQ(imported.str("addAuthCert"), "Success");
    EXPECT_EQ(svctest::opensslPartnerSerials(folder + "/TP.pfx"),
              testpki::serialsOf({&shippedRoot, &shippedPartner, &newcomer}));

    // A reader without a card is refused before any file is touched.
    Answer noCard = call("/ws/importCert", {{"type", "2"}, {"slot", 99}, {"authCert", newcomer.certPem()}});
    // The code is that of an invalid reader position, so the check of the reader comes before the
    // import.
    EXPECT_EQ(noCard.error, "EM0064") << noCard;
}

namespace {

// Pages may not edit the partner file while alive.
class ManagedPartnerFile {
public:
    // Works through the lifetime of its member, as OtherKeyStore does, and so needs a named
    // object.
    ManagedPartnerFile() : _settings(managed()) {}

private:
    // Changes one flag in a copy and leaves the world's settings alone.
    static Settings managed() {
        Settings settings = World::get().settings();
        settings.partnerEditsByPages = false;
        return settings;
    }
    svctest::WorldSettings _settings;
};

// Expected as the second message of both refusals, after the service's own failure text.
const char* const MANAGED = "the partner file is managed by the administrator";

}  // namespace

// Where the administrator manages the partner file, pages neither import
// nor delete (nor does a login add the user's certificates); they still
// list, verify and sign.
TEST(ManagedPartnerFile, PagesNeitherImportNorDelete) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const TestCert newcomer = testpki::makeLeaf("Not Imported", w.store().root);
    // One stamp serves the import, the delete and the login below, so none of them may write the
    // file.
    const svctest::FileStamp untouched = svctest::fileStamp(tpPath());
    ManagedPartnerFile managed;

    // Both requests would succeed if edits were allowed: the newcomer is a valid certificate and
    // the partner to delete is in the file. The setting is thus what refuses them.
    const struct {
        const char* path;
        svctest::Fields fields;
        const char *error, *message;
    } refused[] = {
        {"/ws/importCert", asAlice({{"authCert", newcomer.certPem()}}), "EM0093", "交易夥伴憑證匯入失敗"},
        {"/ws/delTpCert",
         {{"type", "0"}, {"remoteDn", svctest::serialHex(w.store().partnerConf.x509())}},
         "EM0094",
         "憑證刪除失敗"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        Answer a = call(r.path, r.fields);
        EXPECT_EQ(a.error, r.error) << a;
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(a.messages, (std::vector<std::string>{r.message, MANAGED})) << a;
        EXPECT_FALSE(a.has("addAuthCert") || a.has("remove")) << a;
    }
    // A login, which would add alice's own certificates, adds nothing.
    Answer login = call("/ws/KX_Login", asAlice({{"pin", w.alice().password}}));
    // The login itself succeeds; leaving out the certificates is not reported as an error.
    EXPECT_TRUE(login.success) << login;
    EXPECT_TRUE(svctest::fileStamp(tpPath()) == untouched) << "the partner file was rewritten";

    EXPECT_TRUE(call("/ws/listAllTpFileCert", {}).success);
    Answer check = call("/ws/verifyCert",
                        {{"type", "0"}, {"remoteDn", svctest::serialHex(w.store().partnerAuth.x509())}});
    // The chain check only reads the partner file, so it still works while edits are refused.
    EXPECT_EQ(check.str("istrust"), "true") << check;
}

// The partner lists are rendered once per version of the partner file and
// shared; every change of the file, by the service or behind its back, is in
// the next list.
TEST(PartnerLists, RenderedOncePerVersionAndEveryChangeIsListed) {
    World& w = World::get();
    svctest::PartnerFileGuard guard;
    const TestCert& root = w.store().root;
    // Has both usage bits and is no CA, so its arrival and its staying on must show in all the
    // lists.
    const TestCert newcomer =
        testpki::makeLeaf("Listed Newcomer", root, {"digitalSignature", "dataEncipherment"});
    // What each list shows of `file`.
    auto expected = [](const char* path, const std::vector<const TestCert*>& file) {
        // Works out the expected list from the certificates themselves, not from an earlier
        // answer. Paths other than the two filtered ones show the whole file.
        std::vector<const TestCert*> shown;
        for (const TestCert* cert : file) {
            X509Parser parser(cert->x509());
            // X509_check_ca returns 0 for a certificate that is not a CA and various other values
            // for one that is, hence the comparison with 0.
            const bool ca = X509_check_ca(cert->x509()) != 0;
            const std::string p = path;
            if ((p == "/ws/listTpCert" && (ca || !parser.dataEncipherment())) ||
                (p == "/ws/listTpAuthCert" && (ca || !parser.digitalSignature())))
                continue;
            shown.push_back(cert);
        }
        return testpki::serialsOf(shown);
    };
    // The steps build on each other: the delete works on the file the import left, so the newcomer
    // is still listed after it. The last step writes the file directly, and the service has to
    // notice that by itself.
    const struct {
        const char* what;
        std::function<void()> change;
        std::vector<const TestCert*> file;
    } steps[] = {
        {"as it is", [] {}, worldPartners()},
        {"a partner imported by the service",
         [&] {
             EXPECT_TRUE(call("/ws/importCert", asAlice({{"authCert", newcomer.certPem()}})).success);
         },
         plus(worldPartners(), {&newcomer})},
        {"a partner deleted by the service",
         [&] {
             EXPECT_TRUE(call("/ws/delTpCert",
                              {{"type", "0"}, {"remoteDn", svctest::serialHex(w.store().partnerConf.x509())}})
                             .success);
         },
         {&root, &w.store().partnerAuth, &w.expiredPartner(), &w.strayPartner(), &newcomer}},
        {"the file written behind its back",
         [&] {
             w.store().writePartnerFile({&root, &w.store().partnerConf});
         },
         {&root, &w.store().partnerConf}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // The change runs before the lists are asked, and file says what they must then show.
        step.change();
        for (const char* path :
             {"/ws/listTpCert", "/ws/listTpAuthCert", "/ws/listAllTpFileCert", "/ws/listUserTpCert"}) {
            SCOPED_TRACE(path);
            // Asked twice: the second answer comes from what the first rendered.
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(listedSerials(call(path, asAlice({}))), expected(path, step.file));
        }
    }

    // Sixteen pages at once get one rendering of a new version.
    w.store().writePartnerFile(worldPartners());
    // Read after the new version is written and before it is requested. The steps above rendered
    // lists too, so only the difference counts.
    const unsigned long renders = ListingCache::renderCount();
    std::vector<svctest::Request> requests(16, {"/ws/listAllTpFileCert", {}});
    const std::vector<Answer> answers = svctest::together(requests);
    // The list as the wire carries it.
    auto listText = [](const Answer& a) {
        // Cuts the list out of the raw answer, which relies on func following certList in the
        // text. If either is missing the result is empty, and the check of the serials below then
        // fails.
        const size_t from = a.text.find("\"certList\":"), to = a.text.find(",\"func\":");
        return from != std::string::npos && to != std::string::npos ? a.text.substr(from, to - from) : "";
    };
    for (const Answer& a : answers) {
        EXPECT_TRUE(a.success) << a;
        // Compares the text itself, so a difference in an entry's other members shows even when
        // the serials agree.
        EXPECT_EQ(listText(a), listText(answers[0]));
        EXPECT_EQ(listedSerials(a), testpki::serialsOf(worldPartners()));
    }
    // Sixteen requests and one rendering: those that arrive while the list is being made must
    // share it rather than start their own.
    EXPECT_EQ(ListingCache::renderCount() - renders, 1u);
}
