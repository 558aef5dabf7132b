// XML signatures judged by independent tools: every signature made here is
// checked by xmlsec1 (with the issuing CA given as its only trust), documents
// signed by xmlsec1 are checked here, and the layout of the documents is read
// back with xmllint. The failure tables hold what a hostile or broken
// document must never get through: other keys, changed bytes, ambiguous Ids,
// entities, external references, oversized and overdeep documents.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/fixtures/TestSupport.h"
#include "formats/XmlSignature.h"
#include "formats/XmlToolkit.h"
#include "formats/fixtures/XmlTools.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/TestPki.h"

using testpki::CertOrder;
using testpki::TestCert;
using xmltest::childNames;
using xmltest::ENVELOPED_TRANSFORM;
using xmltest::signatureTemplate;
using xmltest::xpath;
using zavtest::shellQuote;

namespace {

// The item with Id "data1" is the part that enveloped signatures cover, while the note stays
// outside it, so a test can add text before the note without touching the signed bytes. The
// default namespace makes the item's full name urn:zav:order:item, the form xmlsec1's --id-attr
// option takes in the cases below. The Chinese text and the &amp; show whether characters and
// escapes survive signing.
const char kSignedContent[] =
    "<order xmlns=\"urn:zav:order\"><item Id=\"data1\">amount=100</item>"
    "<note>訂單 &amp; 備註</note></order>";
// Written to files that hostile documents point at. The failure tests then search the error list
// for this text, so a parser that fetched one of the files and quoted it in a message would be
// caught.
const char kSecret[] = "TOPSECRET-7f3a9c";

// Changes the first occurrence and leaves later ones alone. It throws when the text is absent,
// because a tampering case that silently left its document unchanged would test nothing.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the document: " + from);
    return text.replace(at, from.size(), to);
}

// Returns what lies after the first opening mark, up to the next closing mark. A missing opening
// mark throws. With a missing closing mark, substr gets a huge count and returns the rest of the
// text.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    size_t start = text.find(open);
    if (start == std::string::npos) throw std::runtime_error("not in the document: " + open);
    start += open.size();
    return text.substr(start, text.find(close, start) - start);
}

// Builds depth elements one inside the other around the inner text: nested(2) gives <e
// Id="data1"><e>x</e></e>. The outermost element alone carries the Id, so a reference to data1
// covers the whole nest and stays unambiguous.
std::string nested(unsigned depth, const std::string& inner = "x") {
    std::string text;
    for (unsigned i = 0; i < depth; ++i) text += i == 0 ? "<e Id=\"data1\">" : "<e>";
    text += inner;
    for (unsigned i = 0; i < depth; ++i) text += "</e>";
    return text;
}

// The verification result, or the code it raised.
struct Verdict {
    // Empty when verification raised nothing, so comparing it with "" is how the tests ask for
    // success.
    std::string code;
    // Stays empty when verifyFirst throws, since the assignment happens after it returns. Tests
    // check the code with ASSERT before they dereference it.
    std::optional<VerifiedXml> result;
};

// Turns a raised error into a value, so that one table can hold both accepted and refused
// documents. Entries left in the error list are not cleared here; callers that inspect the list
// clear it first.
Verdict verifyHere(const std::string& document) {
    Verdict verdict;
    verdict.code = zavtest::thrownCode([&] { verdict.result = XmlSignature::verifyFirst(document); });
    return verdict;
}

// Certificates and the temporary directory are made once for the suite and shared by its tests,
// because key and certificate generation is slow. Tests read them and must not change them. The
// static helpers wrap the two signing calls and the xmlsec1 runs, so a test can move a document
// from one implementation to the other in a single line.
class XmlSig : public ::testing::Test {
protected:
    // The order matters: root has to exist before leaf runs, because each leaf names it as issuer,
    // and dir has to exist before files are written into it.
    static void SetUpTestSuite() {
        // Some cases use Xerces' strings before any document is signed or
        // read (a case may run alone, in a process of its own).
        XmlToolkit::setUp();
        root = new TestCert(testpki::makeCa("XML Root"));
        // Makes a signer certificate issued by the test root. The digest names the algorithm the
        // certificate itself is signed with, which is what later decides the algorithms of the XML
        // signature. The caller gets a raw pointer that TearDownTestSuite deletes.
        auto leaf = [](const std::string& cn, const char* digest, long notAfter) {
            CertOrder certSpec;
            certSpec.subject = {{"C", "TW"}, {"O", "ZAV Test"}, {"CN", cn}};
            certSpec.issuer = root;
            certSpec.digest = digest;
            certSpec.keyUsage = {"digitalSignature", "nonRepudiation"};
            certSpec.notAfterOffset = notAfter;
            // For a certificate that has already ended, the start has to move back too, or the
            // period would begin after its end. With notAfter at -60, notBefore becomes -86460.
            if (notAfter < 0) certSpec.notBeforeOffset = notAfter - 86400;
            return new TestCert(testpki::makeCert(certSpec));
        };
        sha256 = leaf("王小明", "sha256", 86400);
        sha1 = leaf("sha1 signer", "sha1", 86400);
        sha512 = leaf("sha512 signer", "sha512", 86400);
        expired = leaf("expired signer", "sha256", -60);
        // The stranger gets a key made apart and no issuer, so its modulus and certificate cannot
        // match a signature made with the other signers' keys. The failure table swaps them into
        // good documents.
        CertOrder other;
        other.subject = {{"CN", "stranger"}};
        ossl::PkeyPtr otherKey = testpki::freshRsaKey();
        other.key = otherKey.get();
        stranger = new TestCert(testpki::makeCert(other));
        // An EC key serves the signing failures: both signature forms are expected to refuse it.
        CertOrder ecSpec;
        ecSpec.subject = {{"CN", "ec signer"}};
        ecSpec.issuer = root;
        ecSpec.keyType = testpki::KeyType::EC;
        ec = new TestCert(testpki::makeCert(ecSpec));
        dir = new testpki::TempDir("xmlsig");
        testpki::writeFile(dir->file("root.pem"), root->certPem());
        testpki::writeFile(dir->file("secret.txt"), kSecret);
        // Unlike secret.txt, this is a valid DTD subset that declares an entity. A parser willing
        // to load external subsets would read it without complaint, so a refusal has to come from
        // the parser's own rules.
        testpki::writeFile(dir->file("secret.dtd"), std::string("<!ENTITY leak \"") + kSecret + "\">");
    }
    // Goes through pointers to the static members so that each can be set to null after its
    // delete. A repeated run in the same process then starts from the same state as the first, and
    // members left null by a setup that stopped early are harmless to delete.
    static void TearDownTestSuite() {
        for (TestCert** cert : {&root, &sha256, &sha1, &sha512, &expired, &stranger, &ec}) {
            delete *cert;
            *cert = nullptr;
        }
        delete dir;
        dir = nullptr;
    }
    // The error list outlives the call that filled it. Without clearing, an entry from an earlier
    // test could be the one found at the front.
    void SetUp() override { zavtest::clearErrors(); }

    // Lets errors pass through to the caller, so a test that expects a failure wraps this call in
    // thrownCode.
    static std::string enveloping(const TestCert& signer, const std::string& xml) {
        std::string out;
        XmlSignature::toXMLEnvelopingSign(signer.x509(), signer.pkey(), xml, out);
        return out;
    }
    // An empty refId signs the whole document rather than one element. An empty sigId makes the
    // signer build an Id from the current time.
    static std::string enveloped(const TestCert& signer, const std::string& xml, const std::string& refId,
                                 const std::string& sigId = std::string()) {
        std::string out;
        XmlSignature::toXMLEnvelopedSign(signer.x509(), signer.pkey(), xml, refId, sigId, out);
        return out;
    }

    // Puts bytes where a command line can read them and returns the path. Using a name again
    // replaces the earlier content, so a file has to be read before the next write under that
    // name.
    static std::string write(const std::string& name, const std::string& bytes) {
        std::string path = dir->file(name);
        testpki::writeFile(path, bytes);
        return path;
    }

    // xmlsec1's verdict with the test root as its only trust (or none).
    static int xmlsecVerify(const std::string& document, const std::string& extra = std::string(),
                            bool trustRoot = true) {
        // Zero means xmlsec1 accepted the document. With trustRoot false an empty PEM text is
        // passed instead of the root, which lets a test show that the acceptance depends on the
        // trust given. The extra text holds command line options, such as those naming Id
        // attributes.
        return xmltest::xmlsecVerify(document, trustRoot ? root->certPem() : std::string(), extra);
    }
    // The template is a document whose signature has its values still empty; xmlsec1 fills them in
    // with the signer's key and certificate. The result was therefore built without the code under
    // test.
    static std::string xmlsecSign(const std::string& templ, const TestCert& signer,
                                  const std::string& extra = "") {
        return xmltest::xmlsecSign(templ, signer.keyPem(), signer.certPem(), extra);
    }

    // Looks through every entry, not just the first, and matches part of an entry, so a secret
    // quoted inside a longer message is found too.
    static bool errorsMention(const std::string& text) {
        for (const std::string& entry : zavtest::errorList())
            if (entry.find(text) != std::string::npos) return true;
        return false;
    }

    // These pointers are valid between SetUpTestSuite and TearDownTestSuite and null outside that
    // time. Table rows can copy them because the certificates outlive each test.
    static TestCert* root;
    static TestCert* sha256;
    static TestCert* sha1;
    static TestCert* sha512;
    static TestCert* expired;
    static TestCert* stranger;
    static TestCert* ec;
    static testpki::TempDir* dir;
};

TestCert* XmlSig::root = nullptr;
TestCert* XmlSig::sha256 = nullptr;
TestCert* XmlSig::sha1 = nullptr;
TestCert* XmlSig::sha512 = nullptr;
TestCert* XmlSig::expired = nullptr;
TestCert* XmlSig::stranger = nullptr;
TestCert* XmlSig::ec = nullptr;
testpki::TempDir* XmlSig::dir = nullptr;

// ---------------------------------------------------------------------------

TEST_F(XmlSig, SignaturesMadeHereVerifyWithXmlsec1AndHere) {
    // Each piece is something a serialiser or canonicaliser can get wrong. A tab or line break in
    // an attribute must stay a character reference, or the next parser turns it into a space and
    // the digest no longer matches. CDATA becomes escaped text, and comments are left out of the
    // canonical form. The prefix p is declared on doc but used by the child, so signing data1
    // alone must still bring in a namespace from its ancestor.
    const std::string awkward =
        "<?xml version=\"1.0\"?><!-- before --><doc Id=\"top\" xmlns:p=\"urn:p\">"
        "<p:a Id=\"data1\" t=\"tab&#9;nl&#10;q&quot;lt&lt;\">line1&#13;\nline2 ]]&gt; &amp; 中文</p:a>"
        "<!-- inside --><?app data?><b><![CDATA[<raw> & ]]></b></doc>";
    // The sign member is a function rather than a finished document, so signing happens inside the
    // loop, under the case's trace and after the error list is cleared.
    struct Case {
        const char* name;
        std::function<std::string()> sign;
        // xmlsec1 has no DTD here to say which attributes are Ids, so these rows name the
        // attribute and the element: "--id-attr:Id urn:zav:order:item" means Id on item in
        // namespace urn:zav:order. Rows that reference the whole document or the signature's own
        // Object pass nothing.
        std::string xmlsecArgs;
        const TestCert* signer;
    };
    const Case cases[] = {
        {"enveloping, SHA-256 certificate", [] { return enveloping(*sha256, kSignedContent); }, "", sha256},
        {"enveloping, SHA-1 certificate", [] { return enveloping(*sha1, kSignedContent); }, "", sha1},
        {"enveloping, awkward content", [&] { return enveloping(*sha256, awkward); }, "", sha256},
        {"enveloped over a child element",
         [] { return enveloped(*sha256, kSignedContent, "data1", "mySignature"); },
         "--id-attr:Id urn:zav:order:item", sha256},
        {"enveloped over a child, SHA-1", [] { return enveloped(*sha1, kSignedContent, "data1"); },
         "--id-attr:Id urn:zav:order:item", sha1},
        {"enveloped over the document element", [&] { return enveloped(*sha256, awkward, "top"); },
         "--id-attr:Id doc", sha256},
        {"enveloped over the whole document", [&] { return enveloped(*sha256, awkward, ""); }, "", sha256},
        {"enveloped over a child, awkward content", [&] { return enveloped(*sha256, awkward, "data1"); },
         "--id-attr:Id urn:p:a", sha256},
        {"enveloped over a child named by a lower-case id",
         [] { return enveloped(*sha256, "<doc><item id=\"low1\">amount=100</item></doc>", "low1"); },
         "--id-attr:id item", sha256},
    };
    // Each document is judged twice, by xmlsec1 and by verifyFirst. Agreement of the two rules out
    // a mistake that signing and verifying here might share.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::clearErrors();
        std::string document = c.sign();
        // A successful signing must leave the error list empty, not merely return without
        // throwing.
        EXPECT_TRUE(zavtest::errorList().empty());
        EXPECT_EQ(xmlsecVerify(document, c.xmlsecArgs), 0);
        Verdict verdict = verifyHere(document);
        ASSERT_EQ(verdict.code, "");
        EXPECT_EQ(verdict.result->data, "Verify Success");
        ASSERT_NE(verdict.result->signCert, nullptr);
        // X509_cmp gives 0 for equal certificates. The verifier has to hand back the certificate
        // that signed, because callers judge the signer by it afterwards.
        EXPECT_EQ(X509_cmp(verdict.result->signCert.get(), c.signer->x509()), 0);
    }
    // The trust given to xmlsec1 is what makes it accept: without it, it refuses.
    EXPECT_NE(xmlsecVerify(enveloping(*sha256, kSignedContent), "", false), 0);
}

TEST_F(XmlSig, DigestAndSignatureMethodFollowTheCertificate) {
    // Pairs a certificate with the two algorithm URIs expected in the signature. The signer cases
    // differ in the digest of the certificate's own signature, which shows that this decides the
    // methods and not a parameter of the call.
    struct Case {
        const TestCert* signer;
        const char* signatureMethod;
        const char* digestMethod;
    };
    const Case cases[] = {
        {sha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         "http://www.w3.org/2001/04/xmlenc#sha256"},
        {sha1, "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
        // sha512WithRSAEncryption lies above the SHA-256 numbers: it signs with SHA-1.
        {sha512, "http://www.w3.org/2000/09/xmldsig#rsa-sha1", "http://www.w3.org/2000/09/xmldsig#sha1"},
    };
    for (const Case& c : cases) {
        // Both forms are signed for every certificate, so the choice of algorithm is shown to be
        // the same in each. The first 80 bytes in the trace tell which form failed.
        for (const std::string& document :
             {enveloping(*c.signer, kSignedContent), enveloped(*c.signer, kSignedContent, "data1")}) {
            SCOPED_TRACE(X509Parser(c.signer->x509()).signatureAlgorithm() + " " + document.substr(0, 80));
            EXPECT_EQ(xpath(document, "//*[local-name()='SignatureMethod']/@Algorithm"), c.signatureMethod);
            EXPECT_EQ(xpath(document, "//*[local-name()='DigestMethod']/@Algorithm"), c.digestMethod);
            // Canonicalisation does not follow the certificate: the same inclusive form without
            // comments is expected in every row.
            EXPECT_EQ(xpath(document, "//*[local-name()='CanonicalizationMethod']/@Algorithm"),
                      "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
        }
    }
}

// Reads the enveloping form back piece by piece, because other programs depend on its order of
// elements and its name formats. The signer gets its own certificate with a mixed-script subject
// and a 30-digit serial number, far over the 20 digits of a 64-bit integer, so a serial squeezed
// through a machine integer would show.
TEST_F(XmlSig, EnvelopingDocumentLayout) {
    CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"O", "組織"}, {"CN", "版面 signer"}};
    certSpec.issuer = root;
    certSpec.serial = "123456789012345678901234567890";
    certSpec.keyUsage = {"digitalSignature"};
    TestCert signer = testpki::makeCert(certSpec);
    std::string document = enveloping(
        signer, std::string("<?xml version=\"1.0\"?><!-- lead comment --><?lead pi?>") + kSignedContent);

    // Searching backwards from position 0 can match nowhere but at the start, so this asks whether
    // the document begins with the text. The same idiom is used for message prefixes further down.
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u) << document.substr(0, 60);
    EXPECT_EQ(xpath(document, "name(/*)"), "ds:Signature");
    EXPECT_EQ(xpath(document, "namespace-uri(/*)"), "http://www.w3.org/2000/09/xmldsig#");
    EXPECT_EQ(childNames(document, "/*"),
              (std::vector<std::string>{"SignedInfo", "SignatureValue", "KeyInfo", "Object"}));
    // Every signature element carries the "ds" prefix.
    EXPECT_EQ(xpath(document, "count(/*//*[namespace-uri()='http://www.w3.org/2000/09/xmldsig#'])"),
              xpath(document, "count(/*//*[starts-with(name(), 'ds:')])"));
    // The line breaks are part of the signature's own elements. Those inside SignedInfo are
    // covered by the signature value, so formatting the document again after signing would break
    // it.
    EXPECT_NE(document.find(">\n<ds:SignedInfo>"), std::string::npos) << "line breaks between elements";

    EXPECT_EQ(childNames(document, "/*/*[local-name()='SignedInfo']"),
              (std::vector<std::string>{"CanonicalizationMethod", "SignatureMethod", "Reference"}));
    // Elements are matched by local-name(), so these paths do not depend on the prefix, which is
    // checked separately above.
    const std::string reference = "/*/*[local-name()='SignedInfo']/*[local-name()='Reference']";
    EXPECT_EQ(xpath(document, reference + "/@URI"), "#Res0");
    EXPECT_EQ(childNames(document, reference),
              (std::vector<std::string>{"Transforms", "DigestMethod", "DigestValue"}));
    // Exactly one transform is allowed, the canonicalisation. An enveloping signature lies around
    // its content, so it does not need the transform that cuts a signature out of the signed data.
    EXPECT_EQ(xpath(document, "count(" + reference + "/*[1]/*)"), "1");
    EXPECT_EQ(xpath(document, reference + "/*[1]/*[1]/@Algorithm"),
              "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");

    // The Object holds the input's document element, whole; what stood outside it is gone.
    const std::string object = "/*/*[local-name()='Object']";
    EXPECT_EQ(xpath(document, object + "/@Id"), "Res0");
    // node() counts text and comments as well as elements. Anything else inside the Object, even a
    // line break, would be part of the digested bytes and would make this more than 1.
    EXPECT_EQ(xpath(document, "count(" + object + "/node())"), "1");
    // The default namespace must survive the move into the Object. If it were lost, the element
    // would look the same in text but have another name.
    EXPECT_EQ(xpath(document, "namespace-uri(" + object + "/*)"), "urn:zav:order");
    EXPECT_EQ(xpath(document, object + "/*/*[2]"), "訂單 & 備註");
    EXPECT_EQ(document.find("lead comment"), std::string::npos);
    EXPECT_EQ(document.find("lead pi"), std::string::npos);

    // Key information: the RSA key value, then the certificate data.
    const std::string keyInfo = "/*/*[local-name()='KeyInfo']";
    EXPECT_EQ(childNames(document, keyInfo), (std::vector<std::string>{"KeyValue", "X509Data"}));
    EXPECT_EQ(childNames(document, keyInfo + "/*[2]"),
              (std::vector<std::string>{"X509IssuerSerial", "X509SubjectName", "X509Certificate"}));
    // Names come out with the most specific part first, the reverse of the order used to build
    // them: a subject given as C, O, CN is written CN, O, C, parts joined by a comma and a space.
    EXPECT_EQ(xpath(document, keyInfo + "/*[2]/*[1]/*[local-name()='X509IssuerName']"),
              "CN=XML Root, O=ZAV Test, C=TW");
    // The serial is written in decimal and in full; all 30 digits have to come back.
    EXPECT_EQ(xpath(document, keyInfo + "/*[2]/*[1]/*[local-name()='X509SerialNumber']"),
              "123456789012345678901234567890");
    EXPECT_EQ(xpath(document, keyInfo + "/*[2]/*[local-name()='X509SubjectName']"),
              "CN=版面 signer, O=組織, C=TW");

    // Modulus, exponent and certificate, decoded by the openssl command line.
    auto decodedHex = [&](const std::string& path) {
        // openssl base64 -d reads its input by lines, so the text gets a closing line break. The
        // file is written again on each call, which works because the command below reads it at
        // once.
        std::string b64 = write("b64.txt", xpath(document, path) + "\n");
        // The -v option matters: without it od replaces repeated rows with an asterisk, and the
        // hex text would no longer stand for all the bytes.
        return zavtest::output("openssl base64 -d -in " + shellQuote(b64) +
                               " | od -An -v -tx1 | tr -d ' \\n'");
    };
    std::string certPath = write("signer.pem", signer.certPem());
    std::string modulus = zavtest::output("openssl x509 -noout -modulus -in " + shellQuote(certPath));
    // openssl prints "Modulus=" followed by upper-case hex and a line break. The name and the
    // break are cut off and the letters lowered to match what od prints.
    modulus = modulus.substr(modulus.find('=') + 1);
    modulus.erase(modulus.find_last_not_of("\n") + 1);
    std::transform(modulus.begin(), modulus.end(), modulus.begin(), ::tolower);
    EXPECT_EQ(decodedHex(keyInfo + "/*[1]/*/*[local-name()='Modulus']"), modulus);
    // AQAB is base64 for the bytes 01 00 01, the number 65537.
    EXPECT_EQ(xpath(document, keyInfo + "/*[1]/*/*[local-name()='Exponent']"), "AQAB");
    // Comparing the DER bytes shows that the embedded certificate is complete and unaltered, which
    // a comparison of names and serial alone could not.
    std::string derHex = zavtest::output("openssl x509 -outform DER -in " + shellQuote(certPath) +
                                         " | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(decodedHex(keyInfo + "/*[2]/*[local-name()='X509Certificate']"), derHex);
}

TEST_F(XmlSig, EnvelopedSignatureIsTheLastChildWithItsId) {
    const std::string input =
        "<?xml version=\"1.0\"?><r><head>h</head><item Id=\"data1\">v</item><tail/></r>";
    // Writes the present local time in the shape expected of a generated Id: "SIG", 14 digits for
    // date and time, 3 for milliseconds. 5 March 2024, 07:08:09.042 gives SIG20240305070809042.
    // Every field is padded with zeros, so comparing two stamps as text is comparing their times.
    auto stamp = [] {
        using namespace std::chrono;
        // Seconds and milliseconds are both taken from this one reading. Two readings could fall
        // on either side of a second and give a stamp that is out of order.
        auto now = system_clock::now();
        std::time_t t = system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        char text[64];
        std::snprintf(text, sizeof text, "SIG%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000));
        return std::string(text);
    };
    struct Case {
        const char* sigId;
        const char* refId;
        bool envelopedTransform;
    };
    // The third case alone expects the enveloped transform. With an empty reference the signature
    // lies inside the data it signs and must be left out of the digest; next to data1 it lies
    // outside and needs no such step.
    const Case cases[] = {{"given-id", "data1", false}, {"", "data1", false}, {"", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("sigId '") + c.sigId + "', refId '" + c.refId + "'");
        // Stamps taken just before and after signing enclose the generated Id, so its time can be
        // checked without knowing the exact moment.
        std::string before = stamp();
        std::string document = enveloped(*sha256, input, c.refId, c.sigId);
        std::string after = stamp();

        EXPECT_EQ(childNames(document, "/r"),
                  (std::vector<std::string>{"head", "item", "tail", "Signature"}));
        std::string id = xpath(document, "/r/*[4]/@Id");
        // Tests the first character, so an empty sigId takes the branch for a generated Id.
        if (*c.sigId) {
            EXPECT_EQ(id, c.sigId);
        } else {
            EXPECT_TRUE(std::regex_match(id, std::regex("SIG[0-9]{17}"))) << id;
            EXPECT_LE(before, id);
            EXPECT_LE(id, after);
        }
        // A whole-document signature is expected to have an empty URI, without a "#".
        EXPECT_EQ(xpath(document, "/r/*[4]//*[local-name()='Reference']/@URI"),
                  *c.refId ? std::string("#") + c.refId : std::string());
        // The enveloped form carries the certificate data alone, whereas the enveloping form also
        // has a KeyValue.
        EXPECT_EQ(childNames(document, "/r/*[4]/*[local-name()='KeyInfo']"),
                  (std::vector<std::string>{"X509Data"}));
        std::vector<std::string> transforms;
        // An index past the last transform yields an empty text, which is dropped, so the list
        // holds the transforms that are there, in document order.
        for (int i = 1; i <= 2; ++i) {
            std::string algorithm =
                xpath(document, "/r/*[4]//*[local-name()='Transform'][" + std::to_string(i) + "]/@Algorithm");
            if (!algorithm.empty()) transforms.push_back(algorithm);
        }
        std::vector<std::string> expected;
        // The order is part of the check. The enveloped-signature transform works on nodes, so it
        // must come before canonicalisation turns them into bytes.
        if (c.envelopedTransform) expected.push_back("http://www.w3.org/2000/09/xmldsig#enveloped-signature");
        expected.push_back("http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
        EXPECT_EQ(transforms, expected);
        EXPECT_EQ(verifyHere(document).code, "");
    }
}

TEST_F(XmlSig, OutputIsUtf8WhateverTheInputEncoding) {
    // "中文" in Big5 is A4 A4 A4 E5.
    std::string big5 = "<?xml version=\"1.0\" encoding=\"Big5\"?><doc Id=\"d\">\xA4\xA4\xA4\xE5</doc>";
    // The digest is taken over the canonical form, which is UTF-8 whatever the source encoding
    // was, so converting the document does not disturb the signature.
    for (const std::string& document : {enveloping(*sha256, big5), enveloped(*sha256, big5, "d")}) {
        // The declaration must change along with the bytes. If it still said Big5, the next reader
        // would decode UTF-8 text by the wrong table.
        EXPECT_EQ(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u);
        EXPECT_NE(document.find("中文"), std::string::npos);
        EXPECT_EQ(verifyHere(document).code, "");
    }
}

// The opposite direction to the first test: xmlsec1 signs and verifyFirst judges. The rows cover
// shapes the signing code here does not produce, such as an enveloping signature whose Object has
// an Id other than Res0.
TEST_F(XmlSig, DocumentsSignedByXmlsec1VerifyHere) {
    struct Case {
        const char* name;
        std::string templ;
        // Gives xmlsec1 the Id attribute to look for while signing. verifyFirst gets no such hint
        // and has to find both Id and id by itself.
        std::string extra;
        const TestCert* signer;
    };
    const Case cases[] = {
        {"enveloped, whole document, SHA-256",
         "<doc><data Id=\"d1\">hello 世界</data>" +
             signatureTemplate("", ENVELOPED_TRANSFORM, "<X509Data/>") + "</doc>",
         "", sha256},
        {"enveloped, one element by Id",
         "<doc><data Id=\"d1\">hello</data>" + signatureTemplate("#d1", "", "<X509Data/>") + "</doc>",
         "--id-attr:Id data", sha256},
        {"enveloped, one element by a lower-case id",
         "<doc><data id=\"d1\">hello</data>" + signatureTemplate("#d1", "", "<X509Data/>") + "</doc>",
         "--id-attr:id data", sha256},
        {"enveloping, SHA-1, key value and certificate",
         replaceOnce(signatureTemplate("#obj", "", "<KeyValue/><X509Data/>", "rsa-sha1",
                                       "http://www.w3.org/2000/09/xmldsig#sha1"),
                     "</Signature>", "<Object Id=\"obj\"><p>inside</p></Object></Signature>"),
         "", sha1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string document = xmlsecSign(c.templ, *c.signer, c.extra);
        Verdict verdict = verifyHere(document);
        ASSERT_EQ(verdict.code, "") << document;
        EXPECT_EQ(verdict.result->data, "Verify Success");
        EXPECT_EQ(X509_cmp(verdict.result->signCert.get(), c.signer->x509()), 0);
        // And one byte of what it signed changed no longer does.
        std::string changed = document;
        // The enveloping case has no "hello" in it, so its signed word "inside" is changed
        // instead.
        size_t at =
            changed.find("hello") != std::string::npos ? changed.find("hello") : changed.find("inside");
        // Flipping the lowest bit turns 'h' into 'i' and 'i' into 'h'. The result is still a
        // letter, so the document stays well-formed and the failure must come from the digest,
        // EM0005, not from parsing, EM0022.
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(verifyHere(changed).code, "EM0005");
    }
}

TEST_F(XmlSig, VerificationFailures) {
    // Most rows below are made by one edit to these two documents. Both are first shown to verify,
    // so a refusal can be put down to the edit.
    const std::string goodEnveloping = enveloping(*sha256, kSignedContent);
    const std::string goodEnveloped = enveloped(*sha256, kSignedContent, "data1");
    ASSERT_EQ(verifyHere(goodEnveloping).code, "");
    ASSERT_EQ(verifyHere(goodEnveloped).code, "");

    const std::string secretUri = "file://" + dir->file("secret.txt");
    const std::string dtdUri = "file://" + dir->file("secret.dtd");
    // A signature xmlsec1 accepts (it reads the file); this verifier must not read it.
    const std::string externalReference =
        xmlsecSign("<doc>" + signatureTemplate(secretUri, "", "<X509Data/>") + "</doc>", *sha256);
    ASSERT_EQ(xmlsecVerify(externalReference), 0);
    // The key value is enough to check the arithmetic of this signature, but it names no signer.
    // The table expects it to be refused with EM0079 for want of a certificate.
    const std::string keyValueOnly =
        xmlsecSign("<doc>" + signatureTemplate("", ENVELOPED_TRANSFORM, "<KeyValue/>") + "</doc>", *sha256);

    const std::string strangerModulus = [] {
        // EVP_PKEY_get_bn_param allocates the number when given a null pointer and leaves it to
        // the caller, so the owner is set up right after the call.
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(stranger->pkey(), OSSL_PKEY_PARAM_RSA_N, &n);
        ossl::BignumPtr owned(n);
        // Uses the same encoder as the signing code, so the swapped modulus has the form of a real
        // one and differs only in its value.
        xml::XmlText text = XmlSignature::numberBase64(n);
        return XmlToolkit::utf8(text.get());
    }();
    const std::string strangerCert = [] {
        // The text between the PEM markers is the base64 of the DER certificate, which is what an
        // X509Certificate element holds. Its line breaks are allowed there.
        std::string pem = stranger->certPem();
        std::string body = between(pem, "-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----");
        return body;
    }();

    // Fills the document to the exact limit with a comment after the document element, outside the
    // signed item. The size already includes "<!--", and the 3 stands for the closing "-->". If
    // the document with its opening mark has 5004 bytes, the padding is the limit less 5007, and
    // 5004 plus padding plus 3 is the limit.
    std::string big = goodEnveloped + "<!--";
    big += std::string(XmlToolkit::kMaxDocumentBytes - big.size() - 3, ' ') + "-->";
    ASSERT_EQ(big.size(), XmlToolkit::kMaxDocumentBytes);
    // The signature hangs from the outermost element, near the top, so the nest itself is what
    // reaches the depth limit.
    const std::string deepSigned = enveloped(*sha256, nested(XmlToolkit::kMaxDepth), "data1");

    struct Case {
        const char* name;
        std::string document;
        const char* code;
        const char* message;  // how the first error list entry begins, when the code fixes it
    };
    // The code tells the stage that refused: EM0022 for unacceptable XML or a forbidden source,
    // EM0023 for no signature, EM0079 for no certificate, EM0005 for a signature that does not
    // hold. A message ending in ": " requires some detail after it. In the rows that move the
    // signed element aside, the original still has a correct digest; a verifier that looked at Id
    // alone would accept the unsigned element put in its place.
    const Case cases[] = {
        {"not XML", "abc", "EM0022", "XML格式解析失敗"},
        {"empty", "", "EM0022", "XML格式解析失敗"},
        {"not well-formed", "<doc><a></doc>", "EM0022", "XML格式解析失敗"},
        {"no Signature", kSignedContent, "EM0023", "簽章欄位不存在"},
        {"Signature in another namespace",
         replaceOnce(goodEnveloped, "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"",
                     "xmlns:ds=\"urn:other\""),
         "EM0023", "簽章欄位不存在"},
        {"key value only, no certificate", keyValueOnly, "EM0079", "無法解析簽章者憑證"},
        {"X509Data without a certificate",
         replaceOnce(goodEnveloped,
                     "<ds:X509Certificate>" +
                         between(goodEnveloped, "<ds:X509Certificate>", "</ds:X509Certificate>") +
                         "</ds:X509Certificate>",
                     ""),
         "EM0079", "無法解析簽章者憑證"},
        // The toolkit decodes certificates as it loads the signature.
        {"a certificate that does not decode",
         replaceOnce(goodEnveloped, "<ds:X509Certificate>", "<ds:X509Certificate>AAAA"), "EM0005",
         "驗章失敗: "},
        {"one changed byte in the signed element", replaceOnce(goodEnveloped, "amount=100", "amount=900"),
         "EM0005", "驗章失敗"},
        {"one changed byte in the enveloped content", replaceOnce(goodEnveloping, "amount=100", "amount=101"),
         "EM0005", "驗章失敗"},
        {"a DigestValue that is not base64",
         replaceOnce(goodEnveloped, "<ds:DigestValue>", "<ds:DigestValue> URI=\"#x\""), "EM0005",
         "驗章失敗: "},
        {"an empty DigestValue",
         replaceOnce(goodEnveloped,
                     "<ds:DigestValue>" + between(goodEnveloped, "<ds:DigestValue>", "</ds:DigestValue>"),
                     "<ds:DigestValue>"),
         "EM0005", "驗章失敗: "},
        {"changed signature value",
         replaceOnce(goodEnveloping, "<ds:SignatureValue>", "<ds:SignatureValue>AAAA"), "EM0005", nullptr},
        {"key value of another key",
         replaceOnce(goodEnveloping, between(goodEnveloping, "<ds:Modulus>", "</ds:Modulus>"),
                     strangerModulus),
         "EM0005", "驗章失敗"},
        {"certificate of another key",
         replaceOnce(goodEnveloped, between(goodEnveloped, "<ds:X509Certificate>", "</ds:X509Certificate>"),
                     strangerCert),
         "EM0005", "驗章失敗"},
        {"external entity",
         replaceOnce(goodEnveloped, "<order",
                     "<!DOCTYPE order [<!ENTITY x SYSTEM \"" + secretUri + "\">]><order"),
         "EM0022", "XML格式解析失敗"},
        {"external entity used in the content",
         "<!DOCTYPE order [<!ENTITY x SYSTEM \"" + secretUri + "\">]>" +
             replaceOnce(goodEnveloped.substr(goodEnveloped.find("<order")), "amount=100", "&x;"),
         "EM0022", "XML格式解析失敗"},
        {"external DTD subset",
         "<!DOCTYPE order SYSTEM \"" + dtdUri + "\">" + goodEnveloped.substr(goodEnveloped.find("<order")),
         "EM0022", "XML格式解析失敗"},
        {"parameter entity",
         "<!DOCTYPE order [<!ENTITY % p SYSTEM \"" + secretUri + "\"> %p;]>" +
             goodEnveloped.substr(goodEnveloped.find("<order")),
         "EM0022", "XML格式解析失敗"},
        {"entity expansion",
         "<!DOCTYPE order [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<order>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</order>",
         "EM0022", "XML格式解析失敗"},
        {"reference to a file", externalReference, "EM0022", nullptr},
        {"reference to a relative path", replaceOnce(goodEnveloped, "URI=\"#data1\"", "URI=\"secret.txt\""),
         "EM0022", nullptr},
        {"key information fetched from a file",
         replaceOnce(goodEnveloped, "<ds:KeyInfo>",
                     "<ds:KeyInfo><ds:RetrievalMethod URI=\"" + secretUri +
                         "\" Type=\"http://www.w3.org/2000/09/xmldsig#X509Data\"/>"),
         "EM0022", nullptr},
        {"a second element with the signed Id before the signed one",
         replaceOnce(goodEnveloped, "<item Id=\"data1\">",
                     "<item Id=\"data1\">amount=999</item><item Id=\"data1\">"),
         "EM0005", "驗章失敗"},
        {"a second element with the signed Id after it",
         replaceOnce(goodEnveloped, "<note>", "<x xml:id=\"data1\"/><note>"), "EM0005", "驗章失敗"},
        {"the signed element moved aside, an unsigned one with a lower-case id in its place",
         replaceOnce(
             goodEnveloped, "<item Id=\"data1\">amount=100</item>",
             "<item id=\"data1\">amount=999</item><aside><item Id=\"data1\">amount=100</item></aside>"),
         "EM0005", "驗章失敗"},
        {"the signed element moved aside, an unsigned one with wsu:Id in its place",
         replaceOnce(goodEnveloped, "<item Id=\"data1\">amount=100</item>",
                     "<item xmlns:wsu=\"urn:wsu\" wsu:Id=\"data1\">amount=999</item><aside><item "
                     "Id=\"data1\">amount=100</item></aside>"),
         "EM0005", "驗章失敗"},
        {"no reference at all",
         replaceOnce(
             goodEnveloped,
             "<ds:Reference" + between(goodEnveloped, "<ds:Reference", "</ds:Reference>") + "</ds:Reference>",
             ""),
         "EM0005", "驗章失敗"},
        {"a manifest that names itself",
         replaceOnce(
             replaceOnce(goodEnveloped, "<ds:Reference URI=\"#data1\">",
                         "<ds:Reference URI=\"#m\" Type=\"http://www.w3.org/2000/09/xmldsig#Manifest\">"),
             "</ds:KeyInfo>",
             "</ds:KeyInfo><ds:Object><ds:Manifest Id=\"m\"><ds:Reference URI=\"#m\" "
             "Type=\"http://www.w3.org/2000/09/xmldsig#Manifest\"><ds:DigestMethod "
             "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>AAAA</ds:DigestValue>"
             "</ds:Reference></ds:Manifest></ds:Object>"),
         "EM0022", "XML格式解析失敗: "},
        {"more references than the toolkit is asked to follow",
         replaceOnce(goodEnveloped, "</ds:SignedInfo>",
                     [&] {
                         // Copies the one valid reference 30 times, which makes 31 in all. Each
                         // copy has a correct digest, and a changed SignedInfo would by itself
                         // give EM0005, so the expected EM0022 shows that the count is refused
                         // before the signature is checked.
                         std::string reference = "<ds:Reference" +
                                                 between(goodEnveloped, "<ds:Reference", "</ds:Reference>") +
                                                 "</ds:Reference>";
                         std::string more;
                         for (int i = 0; i < 30; ++i) more += reference;
                         return more + "</ds:SignedInfo>";
                     }()),
         "EM0022", "XML格式解析失敗: "},
        {"one byte over the size limit", big + " ", "EM0022", "XML格式解析失敗"},
        {"nested one level too deep",
         replaceOnce(replaceOnce(deepSigned, "<e Id=\"data1\">", "<e Id=\"data1\"><e>"), ">x</e>",
                     ">x</e></e>"),
         "EM0022", "XML格式解析失敗"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::clearErrors();
        Verdict verdict = verifyHere(c.document);
        EXPECT_EQ(verdict.code, c.code);
        // A refused document must yield no result at all, so a caller has nothing to use by
        // mistake.
        EXPECT_FALSE(verdict.result);
        // An assertion, because front() on an empty list is undefined.
        ASSERT_FALSE(zavtest::errorList().empty());
        if (c.message) {
            EXPECT_EQ(zavtest::errorList().front().rfind(c.message, 0), 0u) << zavtest::errorList().front();
        }
        // Checked in every row, including those that point at no file, so a leak through any of
        // the messages fails the test.
        EXPECT_FALSE(errorsMention(kSecret));
    }

    // The bounds themselves are accepted: a document of exactly the size
    // limit, and one nested exactly as deep as allowed.
    EXPECT_EQ(verifyHere(big).code, "");
    EXPECT_EQ(verifyHere(deepSigned).code, "");
}

// Documents shaped to make parsing, canonicalisation or serialisation cost
// the square of their size are refused as not acceptable XML while they are
// parsed; each bulk sits outside the signed element, so that only the bound
// stops the document. The bounds themselves are accepted.
TEST_F(XmlSig, DocumentsOverTheShapeBoundsAreRefusedWhileParsed) {
    const std::string good = enveloped(*sha256, kSignedContent, "data1");
    // Passes each piece its index, so attributes and prefixes can be given different names. A
    // repeated name on one element would be refused as malformed before a bound was reached.
    auto repeat = [](size_t count, const std::function<std::string(size_t)>& piece) {
        std::string text;
        for (size_t i = 0; i < count; ++i) text += piece(i);
        return text;
    };
    auto attributes = [&](size_t count) {
        return repeat(count, [](size_t i) { return " a" + std::to_string(i) + "=\"v\""; });
    };
    // The prefixes differ but share one URI, so what is counted must be the declarations and not
    // the different namespaces.
    auto namespaces = [&](size_t count) {
        return repeat(count, [](size_t i) { return " xmlns:p" + std::to_string(i) + "=\"urn:p\""; });
    };
    // Alternates empty processing instructions and empty comments, starting with an instruction. A
    // counter that started again whenever the kind changed would never reach the bound.
    auto comments = [&](size_t count) {
        return repeat(count, [](size_t i) { return i % 2 ? "<!---->" : "<?p?>"; });
    };
    // Puts the content between the signed item and the note. It is a sibling of the item, so the
    // digest still holds and a document at its bound can be expected to verify.
    auto inRoot = [&](const std::string& attrs, const std::string& content) {
        return replaceOnce(
            replaceOnce(good, "<order xmlns=\"urn:zav:order\"", "<order xmlns=\"urn:zav:order\"" + attrs),
            "<note>", content + "<note>");
    };
    // The root declares one namespace.
    const size_t chainLeft = XmlToolkit::kMaxNamespacesInScope - 1;
    std::string chain, unchain;
    for (unsigned i = 0; i < 200; ++i) chain += "<c>", unchain += "</c>";
    // With this many leaves under 200 open elements, leaves times depth comes to about
    // kMaxScopeWork. The elements of the chain and the root add to that and take the document
    // over.
    const size_t underChain = XmlToolkit::kMaxScopeWork / 200;

    struct Case {
        const char* name;
        std::string over;
        std::string at;  // the same shape at its bound, or empty
    };
    // In the row for nodes, "<e/>t" is one element and one text, so kMaxNodes / 2 pieces reach the
    // limit and the rest of the document passes it. The last two rows have no counterpart at the
    // bound, because the signature's own elements count as well and their number is not fixed
    // here.
    const Case cases[] = {
        {"attributes on one element", inRoot("", "<a" + attributes(XmlToolkit::kMaxAttributes + 1) + "/>"),
         inRoot("", "<a" + attributes(XmlToolkit::kMaxAttributes) + "/>")},
        {"namespace declarations on one element", inRoot("", "<a" + namespaces(chainLeft + 1) + "/>"),
         inRoot("", "<a" + namespaces(chainLeft) + "/>")},
        {"namespace declarations in scope, one per level",
         inRoot("", repeat(chainLeft + 1,
                           [](size_t i) { return "<n xmlns:q" + std::to_string(i) + "=\"urn:q\">"; }) +
                        repeat(chainLeft + 1, [](size_t) { return "</n>"; })),
         inRoot("",
                repeat(chainLeft, [](size_t i) { return "<n xmlns:q" + std::to_string(i) + "=\"urn:q\">"; }) +
                    repeat(chainLeft, [](size_t) { return "</n>"; }))},
        {"comments and processing instructions in a row",
         inRoot("", comments(XmlToolkit::kMaxCommentRun + 1)),
         inRoot("", comments(XmlToolkit::kMaxCommentRun))},
        {"nodes", inRoot("", repeat(XmlToolkit::kMaxNodes / 2, [](size_t) { return "<e/>t"; })), ""},
        {"many elements under a deep chain",
         inRoot("", chain + repeat(underChain, [](size_t) { return "<e/>"; }) + unchain), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::clearErrors();
        Verdict verdict = verifyHere(c.over);
        EXPECT_EQ(verdict.code, "EM0022");
        ASSERT_FALSE(zavtest::errorList().empty());
        // Compares the whole entry, unlike the prefix checks elsewhere: no detail may follow the
        // message.
        EXPECT_EQ(zavtest::errorList().front(), "XML格式解析失敗");
        // Signing must refuse the same shapes as verifying, so the same document, from its root
        // element on, goes through the enveloping form too.
        EXPECT_EQ(zavtest::thrownCode([&] { enveloping(*sha256, c.over.substr(c.over.find("<order"))); }),
                  "EM0022");
        if (!c.at.empty()) {
            EXPECT_EQ(verifyHere(c.at).code, "");
        }
    }
}

TEST_F(XmlSig, ALargeHonestDocumentStillVerifies) {
    // About 1 MiB of records, each in a namespace of its own declared on it,
    // with attributes, text, a comment and an identifier.
    std::string document = "<ledger xmlns=\"urn:zav:ledger\" Id=\"all\">";
    // Each record takes less than 300 bytes, so 1 MiB holds several thousand. The prefix r is
    // bound afresh on every record and goes out of scope at its end, so few namespaces are in
    // scope at a time although thousands are declared. The bounds must not count this as abuse.
    for (int i = 0; document.size() < 1024 * 1024; ++i) {
        const std::string n = std::to_string(i);
        document += "<r:entry xmlns:r=\"urn:zav:entry:" + n + "\" id=\"e" + n + "\" no=\"" + n +
                    "\" currency=\"TWD\"><!-- entry " + n + " --><r:amount>" + n +
                    ".00</r:amount><r:memo>付款 &amp; 收款</r:memo></r:entry>\n";
    }
    document += "</ledger>";
    // One round signs the whole ledger by its Id, the other a single record by its lower-case id,
    // found among thousands.
    for (const std::string& refId : {std::string("all"), std::string("e1234")}) {
        SCOPED_TRACE(refId);
        std::string signedDocument = enveloped(*sha256, document, refId);
        Verdict verdict = verifyHere(signedDocument);
        ASSERT_EQ(verdict.code, "") << zavtest::errorList().front();
        EXPECT_EQ(verdict.result->data, "Verify Success");
        // Record 1234 lies within both signed parts, so the changed amount must fail in both
        // rounds. The angle brackets keep the search from matching the end of a longer number.
        EXPECT_EQ(verifyHere(replaceOnce(signedDocument, ">1234.00<", ">1234.01<")).code, "EM0005");
    }
}

// Verification answers whether the signature holds and does not look at the validity dates. A
// caller that needs a valid signer must take signCert and check it, as done at the end of this
// test.
TEST_F(XmlSig, AnExpiredSignerStillVerifiesHereButFailsTheCertificateCheck) {
    // Signing with an expired certificate is not refused.
    std::string document = enveloping(*expired, kSignedContent);
    Verdict verdict = verifyHere(document);
    ASSERT_EQ(verdict.code, "");
    EXPECT_EQ(verdict.result->data, "Verify Success");
    // The services judge the signer afterwards.
    X509Parser signer(verdict.result->signCert.get(), "ZIZU12");
    EXPECT_EQ(zavtest::thrownCode([&] { signer.checkCertValid(false); }), "EM0011");
}

TEST_F(XmlSig, SigningFailures) {
    const std::string secretUri = "file://" + dir->file("secret.txt");
    struct Case {
        const char* name;
        // Takes the output as a parameter instead of returning it, so the test can see what a
        // failed signing does to the caller's string.
        std::function<void(std::string&)> sign;
        const char* code;
        const char* messagePrefix;
    };
    // Returns a function that holds its own copy of the XML, since the parameter is gone by the
    // time the table row runs.
    auto envelopingOf = [](const TestCert* signer, std::string xml) {
        return [signer, xml](std::string& out) {
            XmlSignature::toXMLEnvelopingSign(signer->x509(), signer->pkey(), xml, out);
        };
    };
    auto envelopedOf = [](const TestCert* signer, std::string xml, std::string ref, std::string sig = "") {
        return [signer, xml, ref, sig](std::string& out) {
            XmlSignature::toXMLEnvelopedSign(signer->x509(), signer->pkey(), xml, ref, sig, out);
        };
    };
    // The Id is present, so a reference to "a" would resolve. The entity is the one thing in this
    // document to refuse.
    const std::string entity = "<!DOCTYPE d [<!ENTITY x SYSTEM \"" + secretUri + "\">]><d Id=\"a\">&x;</d>";
    // The depth rows differ because the enveloping form puts the input under Signature and Object,
    // two levels more: kMaxDepth - 1 becomes kMaxDepth + 1, one too many. The enveloped form adds
    // nothing above the input, so it takes kMaxDepth + 1 to fail. The Id rows show that a
    // reference must match exactly one element, and that Ids the signer adds, its own or Res0,
    // must not be in the input already.
    const Case cases[] = {
        {"enveloping, not XML", envelopingOf(sha256, "abc"), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloped, not XML", envelopedOf(sha256, "abc", "a"), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloping, empty", envelopingOf(sha256, ""), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloping, external entity", envelopingOf(sha256, entity), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloped, external entity", envelopedOf(sha256, entity, "a"), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloping, one level too deep for the Object",
         envelopingOf(sha256, nested(XmlToolkit::kMaxDepth - 1)), "EM0022", "XML格式解析失敗 !!!"},
        {"enveloped, too deep", envelopedOf(sha256, nested(XmlToolkit::kMaxDepth + 1), "data1"), "EM0022",
         "XML格式解析失敗 !!!"},
        {"enveloped, too large",
         envelopedOf(sha256, "<d Id=\"a\">" + std::string(XmlToolkit::kMaxDocumentBytes, 'x') + "</d>", "a"),
         "EM0022", "XML格式解析失敗 !!!"},
        {"reference to an Id that is not there", envelopedOf(sha256, kSignedContent, "nothere"), "EM0015",
         "XML Siganature Fail : "},
        {"reference to the signature itself", envelopedOf(sha256, kSignedContent, "s1", "s1"), "EM0015",
         "XML Siganature Fail : "},
        {"two elements with the referenced Id",
         envelopedOf(sha256, "<d><a Id=\"x\">1</a><a Id=\"x\">2</a></d>", "x"), "EM0015",
         "XML Siganature Fail : "},
        {"signature Id already used in the document",
         envelopedOf(sha256, "<d><a Id=\"x\"/><b Id=\"y\"/></d>", "x", "y"), "EM0015",
         "XML Siganature Fail : "},
        {"enveloping content that reuses the Object Id", envelopingOf(sha256, "<d><a Id=\"Res0\"/></d>"),
         "EM0015", "XML Siganature Fail : "},
        {"enveloping with an EC key", envelopingOf(ec, kSignedContent), "EM0015", "XML Siganature Fail : "},
        {"enveloped with an EC key", envelopedOf(ec, kSignedContent, "data1"), "EM0015",
         "XML Siganature Fail : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zavtest::clearErrors();
        // A mark that shows whether the output was touched: a failed signing must leave the
        // caller's string as it was, neither emptied nor half written.
        std::string out = "kept";
        EXPECT_EQ(zavtest::thrownCode([&] { c.sign(out); }), c.code);
        EXPECT_EQ(out, "kept");
        ASSERT_FALSE(zavtest::errorList().empty());
        EXPECT_EQ(zavtest::errorList().front().rfind(c.messagePrefix, 0), 0u) << zavtest::errorList().front();
        EXPECT_FALSE(errorsMention(kSecret));
    }

    // The deepest input each form accepts signs and verifies.
    std::string out;
    // kMaxDepth - 2 plus the two levels of Signature and Object is exactly kMaxDepth. This is the
    // other side of the row that fails with one level more.
    envelopingOf(sha256, nested(XmlToolkit::kMaxDepth - 2))(out);
    EXPECT_EQ(verifyHere(out).code, "");
    EXPECT_EQ(xmlsecVerify(out), 0);
}

// XML signatures write integers as big-endian bytes without leading zeros, in base64. The small
// rows can be followed by hand: 100 hex is the bytes 01 00 and gives AQA=, which shows that a zero
// byte at the end is kept, while 00FFFE loses its first byte and gives //4=.
TEST_F(XmlSig, BigNumbersInBase64) {
    struct Case {
        const char* hex;
        const char* base64;
    };
    const Case cases[] = {
        {"1", "AQ=="},
        {"10001", "AQAB"},
        {"100", "AQA="},
        {"FF", "/w=="},
        {"00FFFE", "//4="},
        // Leading zero bytes never appear, whatever the number's encoding.
        {"0000000001", "AQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        BIGNUM* number = nullptr;
        // BN_hex2bn allocates the number for a null pointer and returns the count of digits read,
        // 0 on failure. Ownership is taken after the check.
        ASSERT_GT(BN_hex2bn(&number, c.hex), 0);
        ossl::BignumPtr owned(number);
        xml::XmlText text = XmlSignature::numberBase64(number);
        std::string ascii = XmlToolkit::utf8(text.get());
        // Line breaks are dropped here because these rows check the digits; the long modulus below
        // checks the breaks.
        ascii.erase(std::remove(ascii.begin(), ascii.end(), '\n'), ascii.end());
        EXPECT_EQ(ascii, c.base64);
    }
    // A 2048-bit modulus comes out in lines that decode back to its bytes.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(sha256->pkey(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ossl::BignumPtr modulus(n);
    // The XmlText is a temporary that lives until the end of this statement, long enough for utf8
    // to read it.
    std::string encoded = XmlToolkit::utf8(XmlSignature::numberBase64(n).get());
    EXPECT_NE(encoded.find('\n'), std::string::npos);
    std::string path = write("modulus.b64", encoded + "\n");
    std::string decodedHex =
        zavtest::output("openssl base64 -d -in " + shellQuote(path) + " | od -An -v -tx1 | tr -d ' \\n'");
    // BN_bn2hex returns allocated text in upper case, so it gets an owner and is lowered before
    // the comparison with od's output. It writes two digits per byte, as od does.
    ossl::TextPtr expected(BN_bn2hex(n));
    std::string lower(expected.get());
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(decodedHex, lower);
}

// Runs signing and verifying at once in many threads, with documents that name their thread and
// round, so an answer or error entry that strayed from one thread to another can be recognised.
TEST_F(XmlSig, ConcurrentSigningAndVerifyingKeepTheirAnswersApart) {
    const int kThreads = 16;
    const int kRounds = 3;
    std::atomic<int> wrong{0};
    // One slot per thread, made before the threads start, so each writes to its own string without
    // a lock. The slots are read after join, which makes those writes visible.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            auto fail = [&](const std::string& what) {
                ++wrong;
                // Keeps the first failure of a thread, since later ones are often its
                // consequences; the counter still counts them all.
                if (failures[t].empty()) failures[t] = what;
            };
            // Odd threads sign with the SHA-1 certificate and even ones with SHA-256, so signers
            // with different algorithms are at work side by side.
            const TestCert& signer = t % 2 ? *sha1 : *sha256;
            for (int round = 0; round < kRounds; ++round) {
                zavtest::clearErrors();
                std::string mine = "<m Id=\"data1\">thread " + std::to_string(t) + " round " +
                                   std::to_string(round) + "</m>";
                std::string document;
                try {
                    // The form changes with each round and starts differently in neighbouring
                    // threads: thread 0 makes enveloped, enveloping, enveloped. Both forms are
                    // thus likely to run at the same moment.
                    document = (t + round) % 2 ? enveloping(signer, mine) : enveloped(signer, mine, "data1");
                } catch (const ServiceError& e) {
                    // An exception that left the thread function would end the whole process, so a
                    // signing error is recorded and the round given up.
                    fail(std::string("signing raised ") + e.code());
                    continue;
                }
                // The word after the number matters: "thread 1 round" is not found in a document
                // of thread 11, while "thread 1" would be.
                if (document.find("thread " + std::to_string(t) + " round") == std::string::npos)
                    fail("someone else's content");
                Verdict good = verifyHere(document);
                // The tests run from left to right, so the certificate is compared only when a
                // result exists.
                if (!good.code.empty() || !good.result ||
                    X509_cmp(good.result->signCert.get(), signer.x509()) != 0)
                    fail("a good signature did not verify: " + good.code);
                // Turns "thread 3" into "thread 93". The document stays well-formed, so the digest
                // has to be what fails.
                Verdict bad = verifyHere(replaceOnce(document, "thread ", "thread 9"));
                if (bad.code != "EM0005") fail("a changed document gave " + bad.code);
                Verdict junk = verifyHere("<m>" + std::to_string(t));
                if (junk.code != "EM0022") fail("junk gave " + junk.code);
                // The list was cleared at the start of the round, and the good signature adds
                // nothing, so it must hold the changed document's entry and then the junk's, in
                // that order. An entry from another thread would change the number or the order.
                const std::vector<std::string> expected = {"驗章失敗", "XML格式解析失敗"};
                if (zavtest::errorList() != expected) fail("error list mixed with another request's");
            }
        });
    }
    // All threads must have ended before the counter and the messages are read, and destroying a
    // thread that was not joined would end the process.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
