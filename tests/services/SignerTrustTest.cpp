// Whom the service believes. A signature names its signer only when the
// signer's certificate chains to a trust anchor of the user (a certificate
// of the partner file; on the card also a CA certificate the card holds),
// on every path that verifies and on both key sources. And partner
// certificates of different issuers that share a serial number stay apart:
// deleting one leaves the other, and a chain finds its CA whatever else
// carries the same number.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// pem.h first: cms.h declares its PEM functions only after it.
// clang-format off
#include <openssl/pem.h>
#include <openssl/cms.h>
// clang-format on

#include "formats/KXFormatter.h"
#include "formats/XmlSignature.h"
#include "pki/KeyStoreFolder.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::with;
using svctest::World;
using testpki::TestCert;

namespace {

const std::string DATA = "pay 1000 to account 42";
const char* const CHAIN_FAILURE = "Verify Cert. Chain Fail:";

// The name entries of a certificate's subject, to copy them into another.
std::vector<std::pair<std::string, std::string>> subjectOf(X509* cert) {
    std::vector<std::pair<std::string, std::string>> entries;
    X509_NAME* name = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        entries.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                             length > 0
                                 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length))
                                 : std::string());
        OPENSSL_free(utf8);
    }
    return entries;
}

const EVP_MD* digestOf(X509* cert) {
    return X509_get_signature_nid(cert) == NID_sha1WithRSAEncryption ? EVP_sha1() : EVP_sha256();
}

// The texts a page may hand in, made here with the signer's key: the CMS
// structure (PEM body without its marker lines, or S/MIME), the KX
// signed-data and envelope texts, and an XML signature.
std::string cmsText(const TestCert& signer, bool detached, bool smime) {
    ossl::BioPtr in(BIO_new_mem_buf(DATA.data(), static_cast<int>(DATA.size())));
    const int flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
    ossl::CmsPtr cms(CMS_sign(signer.x509(), signer.pkey(), nullptr, in.get(), flags));
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    if (!cms || !out) return "";
    if (!(smime ? SMIME_write_CMS(out.get(), cms.get(), nullptr, flags)
                : PEM_write_bio_CMS(out.get(), cms.get())))
        return "";
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out.get(), &bytes);
    const std::string text(bytes, static_cast<size_t>(length));
    if (smime) return text;
    const size_t start = text.find('\n') + 1;
    return text.substr(start, text.rfind("-----END") - start);
}

std::string kxSigned(const TestCert& signer) {
    std::string text;
    KXFormatter::toKXSign(signer.x509(), signer.x509(), DATA,
                          svctest::hostSign(signer.pkey(), digestOf(signer.x509()), DATA), text);
    return text;
}

std::string kxEnvelope(const TestCert& signer, X509* receiver) {
    std::string text;
    KXFormatter::toKXEnvelope(signer.x509(), receiver, DATA,
                              svctest::hostSign(signer.pkey(), digestOf(signer.x509()), DATA), text);
    return text;
}

std::string xmlSigned(const TestCert& signer) {
    std::string text;
    XmlSignature::toXMLEnvelopingSign(signer.x509(), signer.pkey(), "<order>" + DATA + "</order>", text);
    return text;
}

// Subjects of the partner file's certificates in file order, as openssl reads them.
std::vector<std::string> partnerFileSubjects() {
    const std::string out =
        zavtest::output("openssl pkcs12 -in " + zavtest::shellQuote(World::get().store().tpPath()) +
                        " -nokeys -passin pass: 2>/dev/null");
    std::vector<std::string> subjects;
    for (const auto& cert : testpki::pemCertificates(out))
        subjects.push_back(svctest::reversedSubject(cert.get()));
    return subjects;
}

std::vector<std::string> subjectsOf(const std::vector<const TestCert*>& certs) {
    std::vector<std::string> subjects;
    for (const TestCert* cert : certs) subjects.push_back(svctest::reversedSubject(cert->x509()));
    return subjects;
}

}  // namespace

// A page can put any name into a certificate of its own making; only the
// chain tells a partner from a forger, whichever key source the request names.
TEST(SignerTrust, OnlySignersThatChainToATrustAnchorAreBelieved) {
    World& w = World::get();
    w.useSoftHsm();
    const TestCert& partner = w.store().partnerAuth;
    const cardtest::CardToken& token = w.card(CardKind::Sha256);

    // A self-signed certificate with the partner's name, and a copy of the
    // whole chain: a root named like the partner file's root over a
    // certificate named like the partner. Their keys are their own.
    const ossl::PkeyPtr forgerKey = testpki::freshRsaKey();
    testpki::CertOrder copySpec;
    copySpec.subject = subjectOf(partner.x509());
    copySpec.keyUsage = {"digitalSignature", "nonRepudiation"};
    copySpec.key = forgerKey.get();
    const TestCert selfSignedCopy = testpki::makeCert(copySpec);
    testpki::CertOrder rootSpec;
    rootSpec.subject = subjectOf(w.store().root.x509());
    rootSpec.ca = true;
    rootSpec.keyUsage = {"keyCertSign", "cRLSign"};
    const ossl::PkeyPtr fakeRootKey = testpki::freshRsaKey();
    rootSpec.key = fakeRootKey.get();
    const TestCert fakeRoot = testpki::makeCert(rootSpec);
    copySpec.issuer = &fakeRoot;
    const TestCert copyUnderFakeRoot = testpki::makeCert(copySpec);

    const struct Road {
        const char* what;
        Fields fields;
        X509* receiver;  // of the envelopes opened on this road
    } roads[] = {
        {"key files",
         {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}},
         w.alice().conf.x509()},
        {"card",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}},
         token.keyx.x509()},
    };
    const struct {
        const char* what;
        const TestCert* signer;
        const char* keyFileCode;  // "" for verified
        const char* cardCode;
    } signers[] = {
        {"partner issued by the partner file's root", &partner, "", ""},
        {"card certificate, its CA on the card only", &token.sign, "EM0016", ""},
        {"self-signed copy of the partner's name", &selfSignedCopy, "EM0016", "EM0016"},
        {"copied names under a root of the forger's", &copyUnderFakeRoot, "EM0016", "EM0016"},
        {"issuer in no trust anchor", &w.stray().auth, "EM0016", "EM0016"},
    };
    for (const auto& s : signers) {
        for (const Road& road : roads) {
            const bool card = road.receiver == token.keyx.x509();
            const struct {
                const char* path;
                Fields extra;
                bool cardRefused;  // the path takes key files only
            } requests[] = {
                {"/ws/P7_Verify", {{"sign", cmsText(*s.signer, false, false)}}, false},
                {"/ws/P7_Verify_Detach", {{"sign", cmsText(*s.signer, true, false)}, {"data", DATA}}, false},
                {"/ws/SMIME_Verify", {{"sign", cmsText(*s.signer, false, true)}}, false},
                {"/ws/KX_P7Verify", {{"sign", kxSigned(*s.signer)}}, false},
                {"/ws/KX_DeEnvelope", {{"sign", kxEnvelope(*s.signer, road.receiver)}}, false},
                {"/ws/XML_Verify", {{"sign", xmlSigned(*s.signer)}}, true},
            };
            for (const auto& r : requests) {
                SCOPED_TRACE(std::string(s.what) + ", " + road.what + ", " + r.path);
                const std::string code = card && r.cardRefused ? "EM0008" : card ? s.cardCode : s.keyFileCode;
                Answer a = call(r.path, with(road.fields, r.extra));
                ASSERT_TRUE(a.wellFormed) << a;
                EXPECT_EQ(a.error, code) << a;
                if (code.empty()) {
                    EXPECT_TRUE(a.success) << a;
                    EXPECT_EQ(a.str("verifyResult"), "true") << a;
                    EXPECT_EQ(a.str("singer"), svctest::reversedSubject(s.signer->x509())) << a;
                } else {
                    EXPECT_FALSE(a.success) << a;
                    EXPECT_FALSE(a.has("verifyResult")) << a;
                    EXPECT_FALSE(a.has("singer")) << a;
                    if (code == "EM0016") {
                        EXPECT_TRUE(a.mentions(CHAIN_FAILURE)) << a;
                    }
                }
            }
        }
    }
}

// A user with a card and no key store folder at all, nor a partner file to
// copy one from: the CA certificate on the card is the anchor, and verifying
// makes no folder and no file.
TEST(SignerTrust, ACardOnlyUserTrustsTheCaOnTheCardAndWritesNothing) {
    World& w = World::get();
    w.useSoftHsm();
    const cardtest::CardToken& token = w.card(CardKind::Sha256);
    const Fields card = {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}};
    // A signature the card makes itself, to verify beside the texts made here.
    const Answer made = call("/ws/P7_Sign", with(card, {{"data", DATA}}));
    ASSERT_TRUE(made.success) << made;

    const testpki::TempDir home("zavcardonly");
    const std::string keyStore = home.file("morvessa");
    const testpki::ScopedWorkingFolder working(home.mkdir("work"));
    Settings elsewhereSettings = World::get().settings();
    elsewhereSettings.keyStoreFolder = keyStore;
    const svctest::WorldSettings elsewhere(elsewhereSettings);
    const struct {
        const char* what;
        const TestCert* signer;
        const char* code;
    } signers[] = {
        {"the card's own certificate", &token.sign, ""},
        {"a partner's, whose CA is not on the card", &w.store().partnerAuth, "EM0016"},
    };
    for (const auto& s : signers) {
        const struct {
            const char* path;
            Fields extra;
        } requests[] = {
            {"/ws/P7_Verify", {{"sign", cmsText(*s.signer, false, false)}}},
            {"/ws/P7_Verify_Detach", {{"sign", cmsText(*s.signer, true, false)}, {"data", DATA}}},
            {"/ws/SMIME_Verify", {{"sign", cmsText(*s.signer, false, true)}}},
            {"/ws/KX_P7Verify", {{"sign", kxSigned(*s.signer)}}},
            {"/ws/KX_DeEnvelope", {{"sign", kxEnvelope(*s.signer, token.keyx.x509())}}},
        };
        for (const auto& r : requests) {
            SCOPED_TRACE(std::string(s.what) + ", " + r.path);
            Answer a = call(r.path, with(card, r.extra));
            ASSERT_TRUE(a.wellFormed) << a;
            EXPECT_EQ(a.error, s.code) << a;
            EXPECT_EQ(a.str("verifyResult"), *s.code ? "" : "true") << a;
        }
    }
    Answer cardMade = call("/ws/P7_Verify", with(card, {{"sign", made.str("signature")}}));
    EXPECT_TRUE(cardMade.success) << cardMade;
    EXPECT_EQ(cardMade.str("singer"), svctest::reversedSubject(token.sign.x509())) << cardMade;
    EXPECT_FALSE(std::filesystem::exists(keyStore));
    EXPECT_TRUE(std::filesystem::is_empty(home.file("work")));
}

// The remote-DN check names a partner by serial number alone; the partner
// file may hold another issuer's certificate with the same number.
TEST(SharedSerials, DeleteTakesOnlyTheNamedCertificate) {
    World& w = World::get();
    svctest::PartnerFileGuard restore;
    const TestCert& root = w.store().root;
    const TestCert& partner = w.store().partnerAuth;
    const std::string serial = svctest::serialHex(partner.x509());
    testpki::CertOrder twinSpec;
    twinSpec.subject = {{"CN", "Other Root CA"}};
    twinSpec.ca = true;
    twinSpec.keyUsage = {"keyCertSign", "cRLSign"};
    twinSpec.serial = "0x" + serial;
    const TestCert otherRoot = testpki::makeCert(twinSpec);
    const TestCert otherUser =
        testpki::makeLeaf("Other User", otherRoot, {"digitalSignature", "dataEncipherment"});

    const struct {
        const char* what;
        std::vector<const TestCert*> file;
        const TestCert* deleted;  // the first with the serial number
        std::vector<const TestCert*> left;
        const char* otherUserCode;  // verifyCert of the other CA's user afterwards
    } cases[] = {
        {"partner listed first",
         {&root, &partner, &otherRoot, &otherUser},
         &partner,
         {&root, &otherRoot, &otherUser},
         ""},
        {"other CA listed first",
         {&root, &otherRoot, &partner, &otherUser},
         &otherRoot,
         {&root, &partner, &otherUser},
         "EM0016"},
        {"two copies of the partner",
         {&root, &partner, &otherRoot, &partner, &otherUser},
         &partner,
         {&root, &otherRoot, &otherUser},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        w.store().writePartnerFile(c.file);
        Answer removed = call("/ws/delTpCert", {{"type", "0"}, {"remoteDn", serial}});
        ASSERT_TRUE(removed.success) << removed;
        EXPECT_EQ(removed.str("remove"), "true") << removed;
        EXPECT_EQ(partnerFileSubjects(), subjectsOf(c.left));

        // The certificate that kept the number is still a partner, and trusted.
        Answer kept = call("/ws/verifyCert", {{"type", "0"}, {"remoteDn", serial}});
        EXPECT_EQ(kept.str("istrust"), "true") << kept;
        Answer other =
            call("/ws/verifyCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(otherUser.x509())}});
        EXPECT_EQ(other.error, c.otherUserCode) << other;
    }
}

// The signer's chain is checked against the partner file itself on every
// signing path: a certificate listed before the root with the root's serial
// number must not hide it.
TEST(SharedSerials, AChainFindsItsCaBesideAnotherWithTheSameSerial) {
    World& w = World::get();
    svctest::PartnerFileGuard restore;
    const TestCert& root = w.store().root;
    testpki::CertOrder twinSpec;
    twinSpec.subject = {{"CN", "Root Twin"}};
    twinSpec.ca = true;
    twinSpec.keyUsage = {"keyCertSign", "cRLSign"};
    twinSpec.serial = "0x" + svctest::serialHex(root.x509());
    const TestCert rootTwin = testpki::makeCert(twinSpec);
    w.store().writePartnerFile({&rootTwin, &root, &w.store().partnerAuth, &w.store().partnerConf});

    const Fields alice = {
        {"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}, {"data", DATA}};
    const struct {
        const char* path;
        Fields extra;
        const char* resultKey;
    } cases[] = {
        {"/ws/KX_Envelope", {{"remoteDn", svctest::serialHex(w.store().partnerConf.x509())}}, "signature"},
        {"/ws/KX_P7Sign", {}, "signature"},
        {"/ws/P7_Sign", {}, "signature"},
        {"/ws/verifyCert", {{"remoteDn", svctest::serialHex(w.store().partnerAuth.x509())}}, "istrust"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = call(c.path, with(alice, c.extra));
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_TRUE(a.success) << a;
        EXPECT_FALSE(a.str(c.resultKey).empty()) << a;
    }
}

namespace {

// A certificate for signing with `subject`, issued by `issuer` (self-signed
// when null) with a key of its own.
TestCert lookAlike(const std::vector<std::pair<std::string, std::string>>& subject, const TestCert* issuer) {
    testpki::CertOrder certOrder;
    certOrder.subject = subject;
    certOrder.issuer = issuer;
    certOrder.ca = false;
    certOrder.keyUsage = {"digitalSignature", "nonRepudiation"};
    const ossl::PkeyPtr key = testpki::freshRsaKey();
    certOrder.key = key.get();
    return testpki::makeCert(certOrder);
}

// What each verifying path says of a signature by `signer` over DATA: ""
// when it believed it (and named `signer`), else the code. "/ws/verify"
// takes the signer from the partner file by its serial number.
std::map<std::string, std::string> verdicts(const TestCert& signer) {
    World& w = World::get();
    const Fields alice = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    const std::string raw = svctest::hostSign(signer.pkey(), digestOf(signer.x509()), DATA);
    const std::pair<const char*, Fields> requests[] = {
        {"/ws/P7_Verify", {{"sign", cmsText(signer, false, false)}}},
        {"/ws/KX_P7Verify", {{"sign", kxSigned(signer)}}},
        {"/ws/XML_Verify", {{"sign", xmlSigned(signer)}}},
        {"/ws/verify",
         {{"data", DATA}, {"sign", svctest::toHex(raw)}, {"remoteDn", svctest::serialHex(signer.x509())}}},
    };
    std::map<std::string, std::string> out;
    for (const auto& r : requests) {
        Answer a = call(r.first, with(alice, r.second));
        EXPECT_TRUE(a.wellFormed) << r.first << ": " << a;
        if (a.success && a.str("singer") != svctest::reversedSubject(signer.x509()))
            ADD_FAILURE() << r.first << " named another signer: " << a;
        // A refused look-alike is refused for its name, said in the messages.
        if (a.error == "EM0016" && !a.mentions(CHAIN_FAILURE)) ADD_FAILURE() << r.first << ": " << a;
        out[r.first] = a.success ? "" : a.error;
    }
    return out;
}

std::map<std::string, std::string> allPaths(const char* code, const char* verifyCode = nullptr) {
    return {{"/ws/P7_Verify", code},
            {"/ws/KX_P7Verify", code},
            {"/ws/XML_Verify", code},
            {"/ws/verify", verifyCode ? verifyCode : code}};
}

Answer importing(const TestCert& cert) {
    return call("/ws/importCert",
                {{"type", "0"}, {"slot", World::get().alice().name}, {"authCert", cert.certPem()}});
}

Answer deleting(const TestCert& cert) {
    return call("/ws/delTpCert", {{"type", "0"}, {"remoteDn", svctest::serialHex(cert.x509())}});
}

// The import was refused for the name it copies, and the partner file stayed as it was.
void expectRefusedImport(const TestCert& cert, const char* whose) {
    const std::string before = testpki::readFile(World::get().store().tpPath());
    Answer a = importing(cert);
    EXPECT_EQ(a.error, "EM0093") << a;
    EXPECT_FALSE(a.has("addAuthCert")) << a;
    bool named = false;
    for (const std::string& m : a.messages)
        named =
            named || (m.find(svctest::reversedSubject(cert.x509()) + " carries the name of " + whose) == 0);
    EXPECT_TRUE(named) << a;
    EXPECT_TRUE(testpki::readFile(World::get().store().tpPath()) == before)
        << "the partner file was rewritten";
}

}  // namespace

// What an allowed page can do to pass a certificate of its own off as a
// partner's, on the four verifying paths: import a self-signed certificate
// with the partner's name, import a CA of its own and sign with a
// certificate it issues in the partner's name, delete the partner and its
// CA and then import those look-alikes, or have them in the partner file by
// other means. The partner's own signatures are believed before and after.
TEST(LookAlikePartners, APageCannotPassItsOwnCertificateOffAsAPartner) {
    World& w = World::get();
    svctest::PartnerFileGuard restore;
    const TestCert& partner = w.store().partnerAuth;
    const TestCert& root = w.store().root;
    const TestCert selfSigned = lookAlike(subjectOf(partner.x509()), nullptr);
    const TestCert pageCa = testpki::makeCa("Page's Own CA");
    const TestCert underPageCa = lookAlike(subjectOf(partner.x509()), &pageCa);
    // One name entry that reads like the partner's three where names are shown.
    const TestCert readsAlike =
        lookAlike({{"CN", svctest::reversedSubject(partner.x509()).substr(3)}}, nullptr);
    ASSERT_EQ(svctest::reversedSubject(readsAlike.x509()), svctest::reversedSubject(partner.x509()));

    const auto believed = allPaths("");
    const auto refusedOutsideTheFile = allPaths("EM0016", "EM0004");
    EXPECT_EQ(verdicts(partner), believed);
    for (const TestCert* fake : {&selfSigned, &underPageCa, &readsAlike})
        EXPECT_EQ(verdicts(*fake), refusedOutsideTheFile);

    {
        SCOPED_TRACE("a self-signed look-alike, and one that only reads alike");
        expectRefusedImport(selfSigned, "a certificate of the partner file");
        expectRefusedImport(readsAlike, "a certificate of the partner file");
        EXPECT_EQ(verdicts(selfSigned), refusedOutsideTheFile);
        EXPECT_EQ(verdicts(readsAlike), refusedOutsideTheFile);
        EXPECT_EQ(verdicts(partner), believed);
    }
    {
        SCOPED_TRACE("a look-alike under a CA the page imported");
        Answer ca = importing(pageCa);
        EXPECT_EQ(ca.str("addAuthCert"), "Success") << ca;  // a name of its own is the page's to bring
        expectRefusedImport(underPageCa, "a certificate of the partner file");
        EXPECT_EQ(verdicts(underPageCa), refusedOutsideTheFile);
        EXPECT_EQ(verdicts(partner), believed);
    }
    {
        SCOPED_TRACE("the partner and its CA deleted, then the look-alikes imported");
        testpki::writeFile(w.store().tpPath(), restore.original());
        for (const TestCert* gone : {&partner, &root}) {
            Answer d = deleting(*gone);
            EXPECT_EQ(d.str("remove"), "true") << d;
        }
        expectRefusedImport(selfSigned, "a certificate deleted from the partner file");
        EXPECT_EQ(importing(pageCa).str("addAuthCert"), "Success");
        expectRefusedImport(underPageCa, "a certificate deleted from the partner file");
        EXPECT_EQ(verdicts(selfSigned), refusedOutsideTheFile);
        EXPECT_EQ(verdicts(underPageCa), refusedOutsideTheFile);
        // The partner's own certificates are welcome back.
        EXPECT_EQ(importing(root).str("addAuthCert"), "Success");
        EXPECT_EQ(importing(partner).str("addAuthCert"), "Success");
        EXPECT_EQ(verdicts(partner), believed);
    }
    {
        SCOPED_TRACE("look-alikes put into the partner file by other means");
        w.store().writePartnerFile(
            {&root, &partner, &w.store().partnerConf, &pageCa, &selfSigned, &underPageCa});
        const auto refused = allPaths("EM0016");
        EXPECT_EQ(verdicts(selfSigned), refused);
        EXPECT_EQ(verdicts(underPageCa), refused);
        // While the file gives the name to two keys, neither is believed.
        EXPECT_EQ(verdicts(partner), refused);
    }
}
