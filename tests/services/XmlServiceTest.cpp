// "/ws/XML_EnvelopingSign", "/ws/XML_EnvelopedSign" and "/ws/XML_Verify"
// through the dispatch (one test over the real WebSocket): signatures are judged by xmlsec1 with the key
// store's root as its trust, documents signed by xmlsec1 come back through
// XML_Verify, and the card is refused before anything of it is loaded.

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/fixtures/TestSupport.h"
#include "card/fixtures/SoftHsmCard.h"
#include "formats/fixtures/XmlTools.h"
#include "services/fixtures/ServiceWorld.h"

using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

// The tests lean on details of this text: "data1" is the reference id for enveloped signatures,
// the default namespace is part of the xmlsec1 option that finds it, and "1000" is what the
// tampering case rewrites. The Chinese text and the escaped brackets take encoding and escaping
// through the signature too.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><order xmlns=\"urn:zav:order\"><item Id=\"data1\">付款 1000 元"
    "</item><note>&lt;備註&gt;</note></order>";

// The part shared by signing and verifying requests; callers add "data", "refId" or "sign" through
// with().
Fields userFields(const testpki::KeyStoreUser& user) {
    return {{"type", "0"}, {"slot", user.name}, {"pin", user.password}};
}

std::string rootPem() { return World::get().store().root.certPem(); }

// A local time (as xmlsec1 takes it) one minute after the certificate became valid.
std::string whileValid(X509* cert) {
    // timegm reads the broken-down time as UTC, as certificates state it; mktime would read it as
    // local time and shift the result by the zone offset. Only after adding the minute is it
    // turned into local time. The text is 19 characters and a terminator, so 32 bytes are enough.
    std::tm notBefore{};
    ASN1_TIME_to_tm(X509_get0_notBefore(cert), &notBefore);
    std::time_t when = timegm(&notBefore) + 60;
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// A partner file that is away for one scope.
class PartnerFileAway {
public:
    // Renaming keeps the file's content and mode, so the destructor only has to rename it back. In
    // between, the path is free for a test to put something else there.
    explicit PartnerFileAway(const std::string& path) : _path(path), _aside(path + ".away") {
        Poco::File(_path).renameTo(_aside);
    }
    ~PartnerFileAway() { Poco::File(_aside).renameTo(_path); }

private:
    std::string _path, _aside;
};

}  // namespace

TEST(XmlServices, SignaturesVerifyWithXmlsec1AndThroughXmlVerify) {
    World& w = World::get();
    struct Case {
        const char* what;
        const testpki::KeyStoreUser* user;
        const char* signatureMethod;
    };
    // The expected signature method differs by user: rsa-sha1 for the one with the
    // sha1WithRSAEncryption certificate, rsa-sha256 for the other two.
    const Case cases[] = {
        {"key files Auth_ and Conf_", &w.alice(), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
        {"one key file", &w.bob(), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
        {"sha1WithRSAEncryption certificate", &w.sha1User(), "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string singer = svctest::reversedSubject(c.user->auth.x509());

        Answer enveloping =
            svctest::ask("/ws/XML_EnvelopingSign", with(userFields(*c.user), {{"data", kDocument}}));
        ASSERT_TRUE(enveloping.success) << enveloping;
        EXPECT_EQ(enveloping.str("func"), "XML_EnvelopingSign");
        EXPECT_EQ(enveloping.str("singer"), singer);
        const std::string envelopingDoc = enveloping.str("signature");
        // No id option is needed here, unlike for the enveloped document below, whose signed
        // element carries an Id that xmlsec1 must be told about.
        EXPECT_EQ(xmltest::xmlsecVerify(envelopingDoc, rootPem()), 0) << envelopingDoc;
        EXPECT_EQ(xmltest::xpath(envelopingDoc, "//*[local-name()='SignatureMethod']/@Algorithm"),
                  c.signatureMethod);
        EXPECT_EQ(xmltest::xpath(envelopingDoc, "/*/*[local-name()='Object']/@Id"), "Res0");

        // An empty sigId leaves the choice of the Signature's Id to the service, a given one must
        // come back unchanged.
        for (const char* sigId : {"", "page-signature-7"}) {
            SCOPED_TRACE(std::string("sigId '") + sigId + "'");
            Answer enveloped = svctest::ask(
                "/ws/XML_EnvelopedSign",
                with(userFields(*c.user), {{"data", kDocument}, {"refId", "data1"}, {"sigId", sigId}}));
            ASSERT_TRUE(enveloped.success) << enveloped;
            EXPECT_EQ(enveloped.str("func"), "XML_EnvelopedSign");
            EXPECT_EQ(enveloped.str("singer"), singer);
            const std::string envelopedDoc = enveloped.str("signature");
            // Without a DTD an XML parser does not know that Id is an ID attribute, so a reference
            // to "#data1" would not resolve. The option declares it for item elements in the
            // namespace urn:zav:order.
            EXPECT_EQ(xmltest::xmlsecVerify(envelopedDoc, rootPem(), "--id-attr:Id urn:zav:order:item"), 0)
                << envelopedDoc;
            // The signature must be added as the last child of the root, with the existing
            // children kept in order. The XPath for its Id below counts on this third position.
            EXPECT_EQ(xmltest::childNames(envelopedDoc, "/*"),
                      (std::vector<std::string>{"item", "note", "Signature"}));
            const std::string id = xmltest::xpath(envelopedDoc, "/*/*[3]/@Id");
            if (*sigId) {
                EXPECT_EQ(id, sigId);
            } else {
                // regex_match needs the whole string to fit: "SIG" and exactly 17 digits, nothing
                // before or after.
                EXPECT_TRUE(std::regex_match(id, std::regex("SIG[0-9]{17}"))) << id;
            }
            Answer verified =
                svctest::ask("/ws/XML_Verify", with(userFields(*c.user), {{"sign", envelopedDoc}}));
            EXPECT_TRUE(verified.success) << verified;
            EXPECT_EQ(verified.str("singer"), singer);
        }

        // Verified by another user of the store: the document carries its signer.
        Answer verified =
            svctest::ask("/ws/XML_Verify", with(userFields(w.alice()), {{"sign", envelopingDoc}}));
        ASSERT_TRUE(verified.success) << verified;
        EXPECT_EQ(verified.str("func"), "XML_Verify");
        EXPECT_EQ(verified.str("verifyResult"), "true");
        EXPECT_EQ(verified.str("data"), "Verify Success");
        EXPECT_EQ(verified.str("singer"), singer);
        EXPECT_TRUE(verified.messages.empty()) << verified;
    }
}

TEST(XmlServices, DocumentsSignedByXmlsec1Verify) {
    World& w = World::get();
    // An unsigned document with an empty signature in it. Its reference URI is "", which means the
    // whole document, so the enveloped transform is needed to leave the Signature element itself
    // out of the digest. The X509Data element is where xmlsec1 puts the signer's certificate.
    const std::string templ = "<doc><data Id=\"d1\">hello 世界</data>" +
                              xmltest::signatureTemplate("", xmltest::ENVELOPED_TRANSFORM, "<X509Data/>") +
                              "</doc>";
    struct Case {
        const char* what;
        const testpki::KeyStoreUser* signer;
        // Empty means that verification must succeed; otherwise it is the expected error code.
        const char* code;
    };
    const Case cases[] = {
        {"signer issued by the partner file's root", &w.alice(), ""},
        {"signer whose issuer is not in the partner file", &w.stray(), "EM0016"},
        {"signer whose certificate has expired", &w.expired(), "EM0011"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string document =
            xmltest::xmlsecSign(templ, c.signer->auth.keyPem(), c.signer->auth.certPem());
        // Bob asks in all three cases, so the different results come from the signer's certificate
        // and not from the account that verifies.
        Answer a = call("/ws/XML_Verify", with(userFields(w.bob()), {{"sign", document}}));
        if (*c.code) {
            EXPECT_TRUE(svctest::failedWith(a, c.code));
        } else {
            EXPECT_TRUE(a.success) << a;
            EXPECT_EQ(a.str("singer"), svctest::reversedSubject(c.signer->auth.x509()));
        }
    }
}

// Signing does not look at the end of the certificate's validity, while XML_Verify does, so the
// same user's document is made without an error and then rejected with EM0011.
TEST(XmlServices, AnExpiredSignerSignsButDoesNotVerify) {
    World& w = World::get();
    Answer signed_ = call("/ws/XML_EnvelopingSign", with(userFields(w.expired()), {{"data", kDocument}}));
    ASSERT_TRUE(signed_.success) << signed_;
    // The signature itself is sound: xmlsec1 accepts it at a time when the
    // certificate was valid, and refuses it now.
    const std::string document = signed_.str("signature");
    // The time is quoted because it has a space between date and hour and would otherwise reach
    // xmlsec1 as two arguments.
    EXPECT_EQ(xmltest::xmlsecVerify(
                  document, rootPem(),
                  "--verification-time " + zavtest::shellQuote(whileValid(w.expired().auth.x509()))),
              0);
    EXPECT_NE(xmltest::xmlsecVerify(document, rootPem()), 0);
    Answer verified =
        call("/ws/XML_Verify", with(userFields(w.alice()), {{"sign", signed_.str("signature")}}));
    EXPECT_TRUE(svctest::failedWith(verified, "EM0011", "憑證已過期"));
}

TEST(XmlServices, ChecksAndFailures) {
    World& w = World::get();
    const testpki::KeyStoreUser& alice = w.alice();
    // Signed once up front, since two cases below need a real signature: one alters the document,
    // the other sends it unchanged with a wrong password.
    Answer good =
        call("/ws/XML_EnvelopedSign", with(userFields(alice), {{"data", kDocument}, {"refId", "data1"}}));
    ASSERT_TRUE(good.success) << good;
    const std::string signedDoc = good.str("signature");
    testpki::TempDir dir("xmlsvc");
    testpki::writeFile(dir / "secret.txt", "TOPSECRET-d41c");
    // The / operator binds tighter than +, so the path of the secret file is put together first
    // and then joined to the text around it. A parser that resolved the entity would place the
    // file's content inside d.
    const std::string entity =
        "<!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + dir / "secret.txt" + "\">]><d Id=\"a\">&x;</d>";

    struct Case {
        const char* what;
        const char* path;
        Fields request;
        const char* code;
        const char* message;  // how some message begins
    };
    const Fields a = userFields(alice);
    // Cases differ from a good request in one respect, so that the code can be traced to it. The
    // document without a Signature element is well-formed XML and gives EM0023, whereas "abc" does
    // not parse and gives EM0022.
    const Case cases[] = {
        {"enveloping: type 1",
         "/ws/XML_EnvelopingSign",
         {{"type", "1"}, {"slot", alice.name}, {"pin", alice.password}, {"data", kDocument}},
         "EM0008",
         "不支援此種憑證"},
        {"enveloping: no data", "/ws/XML_EnvelopingSign", with(a, {{"data", ""}}), "EM0060",
         "傳入資料長度為0"},
        {"enveloping: no password",
         "/ws/XML_EnvelopingSign",
         {{"type", "0"}, {"slot", alice.name}, {"pin", ""}, {"data", kDocument}},
         "EM0006",
         "憑證密碼錯誤"},
        {"enveloping: unknown user",
         "/ws/XML_EnvelopingSign",
         {{"type", "0"}, {"slot", "nobody"}, {"pin", "x"}, {"data", kDocument}},
         "EM0004",
         "憑證不存在"},
        {"enveloping: wrong password",
         "/ws/XML_EnvelopingSign",
         {{"type", "0"}, {"slot", alice.name}, {"pin", "wrong"}, {"data", kDocument}},
         "EM0006",
         "憑證密碼錯誤"},
        {"enveloping: not XML", "/ws/XML_EnvelopingSign", with(a, {{"data", "abc"}}), "EM0022",
         "XML格式解析失敗 !!!"},
        {"enveloping: external entity", "/ws/XML_EnvelopingSign", with(a, {{"data", entity}}), "EM0022",
         "XML格式解析失敗 !!!"},
        {"enveloped: no reference id", "/ws/XML_EnvelopedSign", with(a, {{"data", kDocument}, {"refId", ""}}),
         "EM0091", "傳入 reference id 長度為零"},
        {"enveloped: reference id not in the document", "/ws/XML_EnvelopedSign",
         with(a, {{"data", kDocument}, {"refId", "nothere"}}), "EM0015", "XML Siganature Fail : "},
        {"enveloped: not XML", "/ws/XML_EnvelopedSign", with(a, {{"data", "abc"}, {"refId", "x"}}), "EM0022",
         "XML格式解析失敗 !!!"},
        {"verify: no signature", "/ws/XML_Verify", with(a, {{"sign", ""}}), "EM0009", "簽章值為空"},
        {"verify: not XML", "/ws/XML_Verify", with(a, {{"sign", "abc"}}), "EM0022", "XML格式解析失敗"},
        {"verify: no Signature element", "/ws/XML_Verify", with(a, {{"sign", kDocument}}), "EM0023",
         "簽章欄位不存在"},
        {"verify: one changed byte", "/ws/XML_Verify",
         with(a, {{"sign", std::regex_replace(signedDoc, std::regex("1000"), "9000")}}), "EM0005",
         "驗章失敗"},
        {"verify: external entity", "/ws/XML_Verify", with(a, {{"sign", entity}}), "EM0022",
         "XML格式解析失敗"},
        {"verify: wrong password",
         "/ws/XML_Verify",
         {{"type", "0"}, {"slot", alice.name}, {"pin", "wrong"}, {"sign", signedDoc}},
         "EM0006",
         "憑證密碼錯誤"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = call(c.path, c.request);
        EXPECT_TRUE(svctest::failedWith(answer, c.code, c.message));
        // Checked on the raw answer text, so the secret file's content would be found in whichever
        // field it turned up. It matters for the two external entity cases and costs nothing for
        // the others.
        EXPECT_EQ(answer.text.find("TOPSECRET"), std::string::npos) << answer;
    }
}

// A partner file that is missing, or that does not open, is reported as no
// partner certificates, while the key file's own failures keep their codes.
TEST(XmlServices, VerifyWithoutAReadablePartnerFileFails) {
    World& w = World::get();
    Answer good = call("/ws/XML_EnvelopingSign", with(userFields(w.alice()), {{"data", kDocument}}));
    ASSERT_TRUE(good.success) << good;
    // The same request is sent four times below; only the partner file changes between the calls,
    // so the different answers can come from nothing else.
    const Fields verify = with(userFields(w.alice()), {{"sign", good.str("signature")}});
    {
        PartnerFileAway away(w.store().tpPath());
        EXPECT_TRUE(svctest::failedWith(call("/ws/XML_Verify", verify), "EM0020"));
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the next request reads it.
        std::ofstream(w.store().tpPath(), std::ios::binary) << "not a PKCS#12 file";
        EXPECT_TRUE(svctest::failedWith(call("/ws/XML_Verify", verify), "EM0020",
                                        "交易夥伴憑證不存在或無合法的交易夥伴憑證"));
        // Clears the path before the guard's destructor moves the real partner file back to it at
        // the end of this block.
        Poco::File(w.store().tpPath()).remove();
    }
    EXPECT_TRUE(call("/ws/XML_Verify", verify).success);
}

TEST(XmlServices, TheCardIsRefusedBeforeAnythingOfItIsLoaded) {
    World& w = World::get();
    // Here the slot is the number 0, not a user name as for the key files of type 0.
    const Fields card = {{"type", "2"}, {"slot", 0}, {"pin", svctest::CARD_PIN}};
    struct Case {
        const char* path;
        Fields request;
        const char* code;  // with every other field good: the card refusal
    };
    // The verify case sends a document without a signature on purpose: with type 0 that gives
    // EM0023, so EM0008 shows that the card is refused before the document is examined.
    const Case cases[] = {
        {"/ws/XML_EnvelopingSign", with(card, {{"data", kDocument}}), "EM0008"},
        {"/ws/XML_EnvelopedSign", with(card, {{"data", kDocument}, {"refId", "data1"}}), "EM0008"},
        {"/ws/XML_Verify", with(card, {{"sign", kDocument}}), "EM0008"},
        // The first checks come before the refusal.
        {"/ws/XML_EnvelopingSign", with(card, {{"data", ""}}), "EM0060"},
        {"/ws/XML_EnvelopedSign", with(card, {{"data", kDocument}, {"refId", ""}}), "EM0091"},
        {"/ws/XML_Verify", with(card, {{"sign", ""}}), "EM0009"},
    };
    for (bool module : {true, false}) {
        // A module that counts what is asked of it, and no module at all: the
        // answer is the same, because neither is ever loaded.
        if (module)
            w.useScripted("slots=1\n");
        else
            w.useNoModule();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (module ? " with a card module" : " without a card module"));
            Answer a = call(c.path, c.request);
            EXPECT_TRUE(svctest::failedWith(a, c.code));
            // The whole list is compared, so a second message, for instance about a module that
            // did not load, would fail the test.
            if (std::string(c.code) == "EM0008") {
                EXPECT_EQ(a.messages, std::vector<std::string>{"不支援此種憑證"}) << a;
            }
            // The counts come from the scripted module, so they mean something only in the round
            // that uses it.
            if (module) {
                EXPECT_EQ(cardtest::ScriptedCard::count("open"), 0u);
                EXPECT_EQ(cardtest::ScriptedCard::count("login"), 0u);
            }
        }
    }
    // The module choice is made on the World that other tests also get, so it has to be set back
    // here. The loop uses EXPECT checks only, which means a failed case does not skip this line.
    w.useSoftHsm();
}

TEST(XmlServices, SixteenClientsSigningAndVerifyingAtOnce) {
    World& w = World::get();
    const std::vector<std::string>& crowd = w.crowd();
    // Documents to verify, made beforehand: a good one per crowd user and a changed one.
    std::vector<std::string> signedDocs;
    // The user name goes into the XML without escaping, so crowd names must not contain markup
    // characters such as < or &.
    for (const std::string& name : crowd) {
        Answer a = call("/ws/XML_EnvelopingSign",
                        with(userFields(w.store().user(name)), {{"data", "<v>signed by " + name + "</v>"}}));
        ASSERT_TRUE(a.success) << a;
        signedDocs.push_back(a.str("signature"));
    }

    enum class Kind { Enveloping, Enveloped, Good, Changed };
    struct Job {
        // The job remembers what answer to expect for the request at the same index. The user is
        // held by pointer, so it must stay alive until the answers have been checked.
        Kind kind;
        const testpki::KeyStoreUser* user;
        std::string content;
    };
    std::vector<Job> jobs;
    std::vector<svctest::Request> requests;
    // The remainder by 4 picks the kind, which gives four requests of each, and the remainder by
    // the crowd's size picks the user. Request 6, for example, is 6 % 4 = 2, a good document to
    // verify. The crowd must not be empty, or the remainder would divide by zero.
    for (size_t i = 0; i < 16; ++i) {
        const testpki::KeyStoreUser& user = w.store().user(crowd[i % crowd.size()]);
        // The number makes each content distinct, so an answer that belongs to another request can
        // be told apart later.
        const std::string content = "request " + std::to_string(i) + " 並行";
        const std::string doc = signedDocs[i % crowd.size()];
        switch (i % 4) {
            case 0:
                jobs.push_back({Kind::Enveloping, &user, content});
                requests.push_back(
                    {"/ws/XML_EnvelopingSign", with(userFields(user), {{"data", "<c>" + content + "</c>"}})});
                break;
            case 1:
                jobs.push_back({Kind::Enveloped, &user, content});
                requests.push_back(
                    {"/ws/XML_EnvelopedSign",
                     with(userFields(user),
                          {{"data", "<c><p Id=\"r\">" + content + "</p></c>"}, {"refId", "r"}})});
                break;
            case 2:
                jobs.push_back({Kind::Good, &user, ""});
                requests.push_back({"/ws/XML_Verify", with(userFields(user), {{"sign", doc}})});
                break;
            default:
                jobs.push_back({Kind::Changed, &user, ""});
                // Changing "by" to "for" leaves the XML well-formed, so the request gets as far as
                // the signature check and fails there with EM0005, not earlier as a parse error
                // with EM0022.
                requests.push_back(
                    {"/ws/XML_Verify",
                     with(userFields(user),
                          {{"sign", std::regex_replace(doc, std::regex("signed by"), "signed for")}})});
        }
    }
    const std::vector<Answer> answers = svctest::together(requests);
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        // Relies on the answers standing in the order of the requests, whichever of them finished
        // first.
        const Answer& a = answers[i];
        const Job& job = jobs[i];
        ASSERT_TRUE(a.wellFormed) << a;
        // This holds for the verify jobs too: document and user are both picked with i %
        // crowd.size(), so the user who asks is also the one who signed.
        const std::string singer = svctest::reversedSubject(job.user->auth.x509());
        switch (job.kind) {
            case Kind::Enveloping:
            case Kind::Enveloped: {
                ASSERT_TRUE(a.success) << a;
                EXPECT_EQ(a.str("singer"), singer);
                const std::string doc = a.str("signature");
                // Guards against mixed-up requests: a valid signature over some other client's
                // content would pass xmlsec1 but not this search.
                EXPECT_NE(doc.find(job.content), std::string::npos) << a;
                // The p element has no namespace, so its bare name is enough for the id option.
                // The enveloping document gets no extra option.
                EXPECT_EQ(xmltest::xmlsecVerify(doc, rootPem(),
                                                job.kind == Kind::Enveloped ? "--id-attr:Id p" : ""),
                          0)
                    << doc;
                break;
            }
            case Kind::Good:
                EXPECT_TRUE(a.success) << a;
                EXPECT_EQ(a.str("singer"), singer) << a;
                EXPECT_TRUE(a.messages.empty()) << a;
                break;
            case Kind::Changed:
                EXPECT_TRUE(svctest::failedWith(a, "EM0005"));
                // Exactly this one message is allowed, so nothing from a request running at the
                // same time may show up in the answer.
                EXPECT_EQ(a.messages, std::vector<std::string>{"驗章失敗"}) << a;
                break;
        }
    }
}
