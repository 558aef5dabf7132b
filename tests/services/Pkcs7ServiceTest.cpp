// "/ws/P7_Sign", "/ws/P7_Sign_Detach", "/ws/SMIME_Sign", "/ws/P7_Verify",
// "/ws/P7_Verify_Detach", "/ws/SMIME_Verify", "/ws/SMIME_Encrypt" and
// "/ws/SMIME_Decrypt" through the dispatch (one test over the real WebSocket), with key files and the
// SoftHSM card. The openssl command is the judge both ways: it verifies and opens what the service makes, and
// makes what the service must verify and open.

#include <gtest/gtest.h>

#include <map>
#include <set>

// pem.h first: cms.h declares its PEM functions only after it.
// clang-format off
#include <openssl/pem.h>
#include <openssl/cms.h>
// clang-format on

#include "pki/KeyStoreFolder.h"
#include "pki/UserEntry.h"
#include "services/fixtures/ServiceWorld.h"

using cardtest::CardKind;
using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::with;
using svctest::World;

namespace {

// The lines SMIME_Encrypt puts before the data inside the envelope. They are enciphered with it,
// so both openssl and SMIME_Decrypt give them back in front of the text, and the tests below
// compare against header plus data.
const std::string CONTENT_HEADER = "Content-type: text/plain\r\n\r\n";
// Signatures are made over text with CR LF line ends, so the content comes
// back byte for byte.
const std::string DATA = "付款 1000 元\r\n第二行 / \"quoted\" end";
// A software token tells no tries left: a wrong PIN is a plain one.
const std::set<std::string> WRONG_PIN_CODES = {"EM0006"};

// SMIME_Decrypt answers with the plain bytes as upper-case hex, which lets a zero byte or a lone
// line feed through. The six bytes "a\nb\0c\n" become "610A6200630A".
std::string upperHex(const std::string& bytes) {
    std::string hex = svctest::toHex(bytes);
    // toupper takes a value in the range of unsigned char, and a plain char may be negative, hence
    // the cast on the way in.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The three forms of a signature, with the path that makes it and the path
// that verifies it.
struct Form {
    const char* sign;
    const char* verify;
    // True when the signature leaves the data out, so whoever verifies must send "data" along with
    // "sign".
    bool detached;
    // True for a whole MIME message. False for the base64 body of a PEM block without its marker
    // lines, which openssl can read only after the tests put the markers back.
    bool smime;
};
// Sign and verify paths must stay paired in a row: the round trip hands what `sign` made to
// `verify` of the same row. A clear-signed S/MIME message has no row, because the service's own
// S/MIME form carries its content inside; that form is tested with a message from openssl.
const Form FORMS[] = {
    {"/ws/P7_Sign", "/ws/P7_Verify", false, false},
    {"/ws/P7_Sign_Detach", "/ws/P7_Verify_Detach", true, false},
    {"/ws/SMIME_Sign", "/ws/SMIME_Verify", false, true},
};
// Skips the four characters "/ws/", so "/ws/P7_Sign" gives "P7_Sign", the value expected in
// "func". The path must begin with that prefix. The result points into the same literal, so it
// lives as long as the path does.
const char* funcOf(const char* path) { return path + 4; }

// Files for the openssl command, in a folder of their own.
class Workbench {
public:
    // Returns the full path, ready to go into a command line. Loops use the same names again in
    // each round and count on the newest bytes taking the place of the older ones.
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string path = _dir.file(name);
        testpki::writeFile(path, bytes);
        return path;
    }
    std::string path(const std::string& name) const { return _dir.file(name); }
    // Runs `openssl <args>`; true when it exits with 0.
    bool openssl(const std::string& args) const {
        // The arguments go into a shell command unquoted, so a path or name with spaces would
        // split. Error output is dropped because some calls are expected to fail; the exit code
        // alone decides.
        return zavtest::run("openssl " + args + " 2>/dev/null") == 0;
    }
    std::string read(const std::string& name) const { return testpki::readFile(_dir.file(name)); }

    // A signature made by `openssl cms -sign` with `signer`'s key over `data`
    // (no -binary: text with CR LF line ends, as mail programs sign). PEM
    // signatures come as the body without the marker lines, as pages send them.
    std::string opensslSignature(const testpki::TestCert& signer, const std::string& data, bool detached,
                                 bool smime) {
        const std::string in = put("content.txt", data);
        const std::string cert = put("signer.pem", signer.certPem());
        const std::string key = put("signer.key", signer.keyPem());
        const std::string out = path("signature");
        // A signature left from an earlier call must not be read as the result of this one, should
        // openssl stop before it writes.
        std::remove(out.c_str());
        std::string args = "cms -sign -signer " + cert + " -inkey " + key + " -in " + in + " -out " + out;
        // `cms -sign` leaves the content out unless told otherwise. Together with S/MIME output
        // that default gives a multipart/signed message, where the text stands readable beside the
        // signature.
        if (!detached) args += " -nodetach";
        // S/MIME is the command's own output format, so only the PEM form has to be asked for.
        if (!smime) args += " -outform PEM";
        // An empty text stands for failure; callers assert that the result is not empty before
        // they send it.
        if (!openssl(args)) return "";
        std::string text = read("signature");
        if (smime) return text;
        // Cuts from after the first line end up to the END marker. "-----BEGIN CMS-----" has 19
        // characters, so its line end is at index 19 and the body starts at 20. The line end
        // before the END marker stays in the body.
        const size_t start = text.find('\n') + 1;
        return text.substr(start, text.rfind("-----END CMS-----") - start);
    }

private:
    zavtest::TempDir _dir{"zavp7"};
};

// A key source as a request names it, with its signing certificate and the
// CA that issued it.
struct Source {
    // Goes into the trace of a failing check, to tell which source was in use.
    std::string what;
    // "type", "slot" and "pin" as both signing and verifying take them; a test adds only "data" or
    // "sign".
    Fields fields;
    // These two pointers own nothing. They refer to certificates held by the World, which must
    // outlive the Source.
    const testpki::TestCert* signer;
    const testpki::TestCert* issuer;
};

// Type "0" reads key files and takes a user's name as "slot"; type "2" uses the card and takes the
// reader's position. The card's certificate comes from another CA than the key files', which is
// why each source brings its issuer. Callers switch the World to SoftHSM first, as the last entry
// asks for a card's slot.
std::vector<Source> sources(World& w) {
    return {
        {"key files Auth_ and Conf_",
         {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}},
         &w.alice().auth,
         &w.store().root},
        {"one key file",
         {{"type", "0"}, {"slot", w.bob().name}, {"pin", w.bob().password}},
         &w.bob().auth,
         &w.store().root},
        {"card",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", svctest::CARD_PIN}},
         &w.card(CardKind::Sha256).sign,
         &w.hsm().ca()},
    };
}

// Leaves "type" out on purpose: some requests are sent without it, and the others put it in front
// with `with`. "slot" comes first here, which a test below relies on when it replaces that field
// by index.
Fields cardFields(World& w, CardKind kind = CardKind::Sha256) {
    return {{"slot", w.slotOf(kind)}, {"pin", svctest::CARD_PIN}};
}

// The name of the key store user at `position` of the key store's list.
std::string userAt(int position) {
    // Reads the list through the same key store the service context holds, so the name matches
    // what the service finds at that position. Positions count from 0.
    const UserListPtr users = World::get().context()->keyStore.scanUsers();
    return users->at(static_cast<size_t>(position))->userName();
}

}  // namespace

// Runs three key sources through three forms, nine round trips in all. Each signature is made by
// the service, judged by openssl against the issuer's CA, and then given back to the service's
// matching verify path with the same key source.
TEST(Pkcs7Services, SignaturesVerifyWithOpensslAndBackThroughTheService) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    const std::string dataPath = bench.put("data.txt", DATA);
    for (const Source& s : sources(w)) {
        // Written anew for each source, since the chain of the card's certificate ends at a
        // different CA than that of the key files.
        const std::string caPath = bench.put("ca.pem", s.issuer->certPem());
        for (const Form& f : FORMS) {
            SCOPED_TRACE(s.what + ", " + f.sign);
            Answer a = svctest::ask(f.sign, with(s.fields, {{"data", DATA}}));
            // The later checks read fields of the answer, so a malformed or failed one ends the
            // test here and does not cause a row of follow-up errors.
            ASSERT_TRUE(a.wellFormed) << a;
            ASSERT_TRUE(a.success) << a;
            EXPECT_EQ(a.str("func"), funcOf(f.sign)) << a;
            EXPECT_EQ(a.str("signer"), svctest::reversedSubject(s.signer->x509())) << a;
            // For the PEM forms the END marker is joined straight onto this text further down, so
            // the body has to finish with a line end or openssl could not read the block.
            const std::string signature = a.str("signature");
            // No run of five dashes means no PEM marker lines, and for S/MIME also none of the
            // boundary lines openssl writes in a multipart message.
            EXPECT_EQ(signature.find("-----"), std::string::npos) << a;
            // Works in both directions: the header must be there for the S/MIME form and must be
            // missing from the PEM forms.
            EXPECT_EQ(signature.find("MIME-Version") != std::string::npos, f.smime) << a;

            // openssl checks the signature and the signer's chain to its CA.
            const std::string p7 = bench.put(
                "p7", f.smime ? signature : "-----BEGIN CMS-----\n" + signature + "-----END CMS-----\n");
            // With -CAfile openssl checks the signer's chain as well as the signature, so success
            // shows that both are right.
            const std::string verify = "cms -verify -CAfile " + caPath + " -inform " +
                                       (f.smime ? "SMIME" : "PEM") + " -in " + p7 + " -out " +
                                       bench.path("out");
            if (f.detached) {
                // Proves that the structure is really detached: without -content there is nothing
                // to compute the digest over. The same command with the data must then succeed,
                // which rules out another cause for the failure.
                EXPECT_FALSE(bench.openssl(verify)) << "a detached signature verified without its data";
                ASSERT_TRUE(bench.openssl(verify + " -content " + dataPath));
            } else {
                ASSERT_TRUE(bench.openssl(verify));
            }
            EXPECT_EQ(bench.read("out"), DATA);
            // The detached form leaves the content out of the structure.
            const std::string printed =
                zavtest::output("openssl cms -cmsout -print -inform " +
                                std::string(f.smime ? "SMIME" : "PEM") + " -in " + p7);
            EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, f.detached) << printed;

            // And back through the service.
            Fields verifyFields = with(s.fields, {{"sign", signature}});
            // Only the detached path needs the data again; for the other two forms the answer's
            // "data" has to come out of the signature itself.
            if (f.detached) verifyFields.push_back({"data", DATA});
            Answer v = svctest::ask(f.verify, verifyFields);
            ASSERT_TRUE(v.wellFormed) << v;
            EXPECT_TRUE(v.success) << v;
            EXPECT_EQ(v.str("func"), funcOf(f.verify)) << v;
            EXPECT_EQ(v.str("verifyResult"), "true") << v;
            // The verify answer carries the certificate's subject under "singer", while the
            // signing answer above has it under "signer". The tests look up each key exactly as it
            // is sent.
            EXPECT_EQ(v.str("singer"), svctest::reversedSubject(s.signer->x509())) << v;
            EXPECT_EQ(v.str("data"), DATA) << v;
        }
    }
}

// The signer here is a partner's certificate, not the user whose key files the request names. This
// shows that "slot" and "pin" only open the key source, and that the subject in the answer is
// taken from the signature.
TEST(Pkcs7Services, OpensslSignaturesVerifyThroughTheService) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    const testpki::TestCert& partner = w.store().partnerAuth;
    const struct {
        const char* what;
        const char* path;
        bool detached, smime;
        // A std::string and not a char pointer, like the field after it, so it can be compared and
        // passed on directly. The CP950 row holds raw bytes that are not valid UTF-8.
        std::string data;      // what is signed
        // Differs from `data` in the CP950 row alone: there A4 A4 and A4 E5 are signed, and the
        // answer must hold the same two characters in UTF-8. The signature covers the raw bytes,
        // so they have to be converted after the check and not before it.
        std::string expected;  // "data" of the answer
    } cases[] = {
        {"PEM, attached", "/ws/P7_Verify", false, false, DATA, DATA},
        {"PEM, detached", "/ws/P7_Verify_Detach", true, false, DATA, DATA},
        {"S/MIME, attached", "/ws/SMIME_Verify", false, true, DATA, DATA},
        {"S/MIME, clear-signed (multipart/signed)", "/ws/SMIME_Verify", true, true, DATA, DATA},
        {"CP950 content reaches the page as UTF-8", "/ws/P7_Verify", false, false, "\xA4\xA4\xA4\xE5 CP950",
         "中文 CP950"},
    };
    const Fields key = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string signature = bench.opensslSignature(partner, c.data, c.detached, c.smime);
        ASSERT_FALSE(signature.empty());
        Fields fields = with(key, {{"sign", signature}});
        // The clear-signed message carries its content; the PEM detached one does not.
        if (c.detached && !c.smime) fields.push_back({"data", c.data});
        Answer a = call(c.path, fields);
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_TRUE(a.success) << a;
        // `success` and "verifyResult" are separate parts of the answer and both have to agree.
        EXPECT_EQ(a.str("verifyResult"), "true") << a;
        EXPECT_EQ(a.str("singer"), svctest::reversedSubject(partner.x509())) << a;
        EXPECT_EQ(a.str("data"), c.expected) << a;
    }
}

// A detached signature made in binary mode by an independent tool over the
// exact bytes of `data` (LF line ends stay LF), as DER. `tool` is "openssl"
// (`openssl cms -sign -binary`), "cmsutil" (NSS `cmsutil -S -T`) or
// "certtool" (GnuTLS `certtool --p7-detached-sign`).
static std::string toolSignature(Workbench& bench, const std::string& tool, const testpki::TestCert& signer,
                                 const testpki::TestCert& issuer, const std::string& data) {
    const std::string in = bench.put("tool-content", data);
    const std::string cert = bench.put("tool-signer.pem", signer.certPem());
    const std::string key = bench.put("tool-signer.key", signer.keyPem());
    const std::string out = bench.path("tool-signature.der");
    // The same output name serves each tool and each text, so an older signature has to go before
    // the next command runs.
    std::remove(out.c_str());
    std::string command;
    if (tool == "openssl") {
        // -binary keeps openssl from turning LF into CR LF before it signs. The signature is
        // detached because -nodetach is not given, and DER output spares the cutting of marker
        // lines.
        command = "openssl cms -sign -binary -signer " + cert + " -inkey " + key + " -in " + in +
                  " -outform DER -out " + out;
    } else if (tool == "certtool") {
        command = "certtool --p7-detached-sign --outder --load-certificate " + cert + " --load-privkey " +
                  key + " --infile " + in + " --outfile " + out;
    } else {
        // NSS signs only with a key in its database and an issuer it trusts;
        // -Y NONE: no encryption key preference (the signer holds no such key).
        const std::string db = bench.path("nssdb");
        // The NSS tools take a private key from a PKCS#12 file, so the PEM certificate and key are
        // packed into one first.
        const std::string p12 = bench.path("tool-signer.p12");
        const std::string ca = bench.put("tool-issuer.pem", issuer.certPem());
        // Builds a new database, imports the key under the name "signer", adds the issuer as a
        // trusted CA and then signs. The old folder is removed first because mkdir fails on one
        // that exists, and this branch runs once for each text. The steps are joined by &&, so the
        // first failure skips the rest and shows in the exit code.
        command = "rm -rf " + db + " && mkdir " + db + " && certutil -N -d sql:" + db +
                  " --empty-password && openssl pkcs12 -export -in " + cert + " -inkey " + key +
                  " -name signer -passout pass:p -out " + p12 + " && pk12util -i " + p12 + " -d sql:" + db +
                  " -W p && certutil -A -n issuer -t CT,C,C -i " + ca + " -d sql:" + db +
                  " && cmsutil -S -T -Y NONE -N signer -d sql:" + db + " -i " + in + " -o " + out;
    }
    // A tool that is not installed ends here too. The caller asserts a non-empty result, so the
    // test then fails and is not skipped.
    if (zavtest::run(command + " >/dev/null 2>&1") != 0) return "";
    return bench.read("tool-signature.der");
}

// The base64 of `der`: in lines of 64 with a final line end (PEM's body),
// or as one line without a line end (what a page's btoa gives).
static std::string base64(const std::string& der, bool oneLine) {
    // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing
    // zero byte, hence the extra one. Ten bytes need 4 * 4 + 1 = 17.
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                        reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    // The returned length does not count the closing zero byte, so this cuts it off: 17 becomes
    // 16.
    text.resize(static_cast<size_t>(length));
    if (oneLine) return text;
    std::string lines;
    // The last line may be shorter and still gets its line end. 100 bytes give 136 characters, in
    // lines of 64, 64 and 8. Empty input gives no line at all.
    for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\n";
    return lines;
}

// Three tools and two texts give six signatures, each checked once with the signed data and once
// with a byte added. It needs key files only, so no card module is selected.
TEST(Pkcs7Services, DetachedSignaturesOfOtherToolsVerifyOverTheExactBytes) {
    World& w = World::get();
    Workbench bench;
    const testpki::TestCert& partner = w.store().partnerAuth;
    const Fields key = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    // Line ends are bare LF, and the signature covers them as they are. A verifier that only tried
    // the text with CR LF would compute another digest and refuse it.
    const std::string lines = "first line\nsecond line, 第二行\nthird line\n";
    // Has no line end at all, so a line end added before the check would show up as a failed
    // signature.
    const std::string oneLine = "amount=100";
    for (const char* tool : {"openssl", "cmsutil", "certtool"}) {
        for (const std::string& data : {lines, oneLine}) {
            SCOPED_TRACE(std::string(tool) + ": " + data);
            const std::string der = toolSignature(bench, tool, partner, w.store().root, data);
            ASSERT_FALSE(der.empty());
            Answer a =
                call("/ws/P7_Verify_Detach", with(key, {{"sign", base64(der, false)}, {"data", data}}));
            ASSERT_TRUE(a.wellFormed) << a;
            EXPECT_TRUE(a.success) << a;
            EXPECT_EQ(a.str("singer"), svctest::reversedSubject(partner.x509())) << a;
            // The data must come back with its LF line ends untouched, even where the service
            // tries another reading of it to verify.
            EXPECT_EQ(a.str("data"), data) << a;
            // Other bytes still do not verify, in either reading.
            Answer other =
                call("/ws/P7_Verify_Detach", with(key, {{"sign", base64(der, false)}, {"data", data + "x"}}));
            EXPECT_EQ(other.error, "EM0005") << other;
        }
    }
}

// Signs a short text once in each PEM form and uses the two answers for both halves of the test:
// data with more bytes behind a zero byte, and signatures whose line ends were taken out.
TEST(Pkcs7Services, DetachedContentIsVerifiedWholeAndBodiesNeedNoFinalLineEnd) {
    World& w = World::get();
    const Fields key = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    Answer attached = call("/ws/P7_Sign", with(key, {{"data", "pay 10"}}));
    Answer detached = call("/ws/P7_Sign_Detach", with(key, {{"data", "pay 10"}}));
    ASSERT_TRUE(attached.success && detached.success) << attached << detached;

    // Whatever follows a zero byte is content too.
    Answer padded = call("/ws/P7_Verify_Detach", with(key, {{"sign", detached.str("signature")},
                                                            {"data", std::string("pay 10\0"
                                                                                 "000000 to mallory",
                                                                                 24)}}));
    // The length 24 is 7 bytes for "pay 10" with its zero byte plus 17 for the rest; without it
    // std::string would stop at the zero byte. The literal is split because "\0" followed by
    // digits would be read as one longer octal escape. Code that stopped at the zero byte would
    // see only "pay 10" and accept the signature.
    EXPECT_FALSE(padded.success) << padded;
    EXPECT_EQ(padded.error, "EM0005") << padded;

    // The body as one line without a line end, as btoa gives it.
    for (const Answer* made : {&attached, &detached}) {
        std::string body;
        // Drops the final line end together with the inner ones. The service therefore has to cope
        // with a body that runs straight up to its end, and with one line far longer than PEM's
        // usual 64 characters.
        for (char c : made->str("signature"))
            if (c != '\n') body.push_back(c);
        // The loop runs over the addresses of the two answers, so comparing addresses tells which
        // form this round has.
        const bool isDetached = made == &detached;
        SCOPED_TRACE(isDetached ? "detached" : "attached");
        Fields fields = with(key, {{"sign", body}});
        if (isDetached) fields.push_back({"data", "pay 10"});
        Answer a = call(isDetached ? "/ws/P7_Verify_Detach" : "/ws/P7_Verify", fields);
        EXPECT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("data"), "pay 10") << a;
    }
}

// Signs the same data in all three forms, then sends each signature to a path meant for another
// form. Two outcomes are told apart: EM0010 when the text cannot be read as the expected form,
// EM0005 when it can be read but does not verify.
TEST(Pkcs7Services, EachFormVerifiesOnlyThroughItsOwnPath) {
    World& w = World::get();
    const Fields key = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    // Keyed by the signing path, which the `signedBy` column below must repeat exactly; another
    // spelling would yield an empty signature.
    std::map<std::string, std::string> made;
    for (const Form& f : FORMS) {
        Answer a = call(f.sign, with(key, {{"data", DATA}}));
        ASSERT_TRUE(a.success) << a;
        made[f.sign] = a.str("signature");
    }
    const struct {
        const char* what;
        const char* signedBy;
        const char* path;
        const char* code;
    } cases[] = {
        {"PEM body through the S/MIME path", "/ws/P7_Sign", "/ws/SMIME_Verify", "EM0010"},
        {"S/MIME through the PEM path", "/ws/SMIME_Sign", "/ws/P7_Verify", "EM0010"},
        {"S/MIME through the detached PEM path", "/ws/SMIME_Sign", "/ws/P7_Verify_Detach", "EM0010"},
        {"detached signature as if attached", "/ws/P7_Sign_Detach", "/ws/P7_Verify", "EM0005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "data" goes along in each row, also to the paths for attached signatures. So the
        // detached signature sent to P7_Verify fails although its content is in the request: that
        // path does not take it from there.
        Answer a = call(c.path, with(key, {{"sign", made[c.signedBy]}, {"data", DATA}}));
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        EXPECT_EQ(a.error, c.code) << a;
        // The code is wrapped in a std::string so that the text is compared and not the address of
        // the literal.
        EXPECT_TRUE(a.mentions(std::string(c.code) == "EM0010" ? "簽章格式解析錯誤" : "驗章失敗")) << a;
        EXPECT_NE(a.str("verifyResult"), "true") << a;
    }
}

// Both key sources check the signer's chain against the partner file (the
// card also trusts the CA certificates it holds) and the signer's validity.
TEST(Pkcs7Services, ChainIsCheckedAgainstThePartnerFileOnEitherKeySource) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    // Names no issuer. The certificate can make a signature that is correct in itself, so what the
    // case tests is that a signer vouching for itself does not pass the chain check.
    testpki::CertOrder selfSpec;
    selfSpec.subject = {{"CN", "self-signed stranger"}};
    selfSpec.keyUsage = {"digitalSignature"};
    const testpki::TestCert self = testpki::makeCert(selfSpec);
    const struct {
        const char* what;
        const testpki::TestCert* signer;
        // Key files and card have a column each, because the card also trusts its own CA
        // certificates and could answer differently. In the rows here both columns agree.
        const char* keyFileCode;  // "" for success
        const char* cardCode;
    } cases[] = {
        {"issuer in the partner file", &w.store().partnerAuth, "", ""},
        {"issuer not in the partner file", &w.stray().auth, "EM0016", "EM0016"},
        {"self-signed signer", &self, "EM0016", "EM0016"},
        {"expired signer", &w.expired().auth, "EM0011", "EM0011"},
    };
    const Fields keyFiles = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    const Fields card = with({{"type", "2"}}, cardFields(w));
    for (const auto& c : cases) {
        // Made once for each case and then sent to both key sources, so a difference between the
        // answers can come only from the source. `cms -sign` does not look at the validity dates,
        // which is how an expired signer can have a signature to test.
        const std::string signature = bench.opensslSignature(*c.signer, DATA, false, false);
        ASSERT_FALSE(signature.empty());
        for (const auto& [source, code] :
             {std::make_pair(&keyFiles, c.keyFileCode), std::make_pair(&card, c.cardCode)}) {
            // `source` is one of two addresses, so comparing it with &card picks the label.
            SCOPED_TRACE(std::string(c.what) + (source == &card ? ", card" : ", key files"));
            Answer a = call("/ws/P7_Verify", with(*source, {{"sign", signature}}));
            ASSERT_TRUE(a.wellFormed) << a;
            EXPECT_EQ(a.error, code) << a;
            // `!*code` is true when the first character is the closing zero, which means an empty
            // code and an expected success.
            EXPECT_EQ(a.success, !*code) << a;
            EXPECT_EQ(a.str("verifyResult") == "true", !*code) << a;
            if (!*code) {
                EXPECT_EQ(a.str("singer"), svctest::reversedSubject(c.signer->x509())) << a;
            }
        }
    }
}

// Each row has one thing wrong and expects its own code and message. The first part builds by hand
// the one input that no service call gives: a structure that can still be read but whose content
// was changed after signing.
TEST(Pkcs7Services, VerifyFailuresReportTheirCause) {
    World& w = World::get();
    const Fields key = {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}};
    Answer attached = call("/ws/P7_Sign", with(key, {{"data", "amount=100"}}));
    Answer detached = call("/ws/P7_Sign_Detach", with(key, {{"data", "amount=100"}}));
    ASSERT_TRUE(attached.success && detached.success) << attached << detached;

    // The attached content changed inside a structure that still reads.
    const std::string pem = "-----BEGIN CMS-----\n" + attached.str("signature") + "-----END CMS-----\n";
    // The BIO reads from the string's own memory and copies nothing, so `pem` has to live until
    // the parsing is done.
    ossl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::CmsPtr cms(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cms);
    // Gives the address of the content pointer inside the structure. `cms` keeps ownership, so
    // nothing here may be freed. In a detached signature the inner pointer would be null, hence
    // the double check after it.
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
    ASSERT_TRUE(inner && *inner);
    // Puts ten other bytes in place of the ten signed ones, and leaves the signature itself alone.
    // The digest no longer fits, so the expected answer is EM0005 and not the EM0010 of a text
    // that cannot be read.
    ASSERT_TRUE(ASN1_OCTET_STRING_set(*inner, reinterpret_cast<const unsigned char*>("amount=900"), 10));
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(PEM_write_bio_CMS(out.get(), cms.get()));
    char* bytes = nullptr;
    // `bytes` points into memory that belongs to the BIO; the next line copies it into a string
    // with the length given, as it has no closing zero byte.
    const long length = BIO_get_mem_data(out.get(), &bytes);
    const std::string rewritten(bytes, static_cast<size_t>(length));
    // Takes the marker lines off again, since the service expects the bare body. The find and
    // rfind pair works as in opensslSignature.
    const size_t start = rewritten.find('\n') + 1;
    const std::string tampered = rewritten.substr(start, rewritten.rfind("-----END") - start);

    const struct {
        const char* what;
        const char* path;
        Fields fields;
        const char* code;
        const char* message;
    } cases[] = {
        {"attached content changed", "/ws/P7_Verify", with(key, {{"sign", tampered}}), "EM0005", "驗章失敗"},
        {"detached, other data", "/ws/P7_Verify_Detach",
         with(key, {{"sign", detached.str("signature")}, {"data", "amount=900"}}), "EM0005", "驗章失敗"},
        {"detached, no data", "/ws/P7_Verify_Detach", with(key, {{"sign", detached.str("signature")}}),
         "EM0005", "驗章失敗"},
        {"text that is not CMS", "/ws/P7_Verify", with(key, {{"sign", "this is not a signature"}}), "EM0010",
         "簽章格式解析錯誤"},
        {"base64 that is not CMS", "/ws/P7_Verify", with(key, {{"sign", "aGVsbG8gd29ybGQ=\n"}}), "EM0010",
         "簽章格式解析錯誤"},
        {"mail that is not CMS", "/ws/SMIME_Verify",
         with(key, {{"sign", "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n"}}), "EM0010",
         "簽章格式解析錯誤"},
        {"no signature", "/ws/P7_Verify", key, "EM0009", "簽章值為空"},
        {"wrong key file password",
         "/ws/P7_Verify",
         {{"type", "0"},
          {"slot", w.alice().name},
          {"pin", "not-the-password"},
          {"sign", attached.str("signature")}},
         "EM0006",
         "憑證密碼錯誤"},
        {"unknown key source",
         "/ws/P7_Verify",
         {{"type", "1"},
          {"slot", w.alice().name},
          {"pin", w.alice().password},
          {"sign", attached.str("signature")}},
         "EM0008",
         "不支援此種憑證"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call(c.path, c.fields);
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        EXPECT_EQ(a.error, c.code) << a;
        EXPECT_TRUE(a.mentions(c.message)) << a;
        EXPECT_NE(a.str("verifyResult"), "true") << a;
        // On failure the signer's name must be missing altogether, so that a page cannot show a
        // name for a signature that was refused.
        EXPECT_FALSE(a.has("singer")) << a;
    }
}

// Five causes are tried on all three signing paths, fifteen requests in all, and each path must
// give the same code. The service checks its own signing certificate too: an expired one, or one
// whose issuer is not in the partner file, yields no signature.
TEST(Pkcs7Services, SigningFailuresReportTheirCause) {
    World& w = World::get();
    w.useSoftHsm();
    // Kept in a variable because it is used twice: sent as the PIN, and then searched for in the
    // answers.
    const std::string wrongPin = "999999";
    const struct {
        const char* what;
        Fields fields;
        // A set, so that a row can allow more than one code where a token may report the same
        // cause in different ways.
        std::set<std::string> codes;
        const char* message;
    } cases[] = {
        {"expired signing certificate",
         {{"type", "0"}, {"slot", w.expired().name}, {"pin", w.expired().password}, {"data", "x"}},
         {"EM0011"},
         "憑證已過期"},
        {"issuer not in the partner file",
         {{"type", "0"}, {"slot", w.stray().name}, {"pin", w.stray().password}, {"data", "x"}},
         {"EM0016"},
         "Verify Cert. Chain Fail:"},
        {"wrong card PIN",
         {{"type", "2"}, {"slot", w.slotOf(CardKind::Sha256)}, {"pin", wrongPin}, {"data", "x"}},
         WRONG_PIN_CODES,
         "登入失敗"},
        {"no data",
         {{"type", "0"}, {"slot", w.alice().name}, {"pin", w.alice().password}},
         {"EM0060"},
         "傳入資料長度為0"},
        {"unknown key source",
         {{"type", "3"}, {"slot", w.alice().name}, {"pin", "x"}, {"data", "x"}},
         {"EM0008"},
         "不支援此種憑證"},
    };
    for (const auto& c : cases) {
        for (const Form& f : FORMS) {
            SCOPED_TRACE(std::string(c.what) + ", " + f.sign);
            Answer a = call(f.sign, c.fields);
            ASSERT_TRUE(a.wellFormed) << a;
            EXPECT_FALSE(a.success) << a;
            EXPECT_EQ(c.codes.count(a.error), 1u) << a;
            EXPECT_TRUE(a.mentions(c.message)) << a;
            EXPECT_FALSE(a.has("signature")) << a;
            // The PIN that was typed must not come back in the answer, neither in a field nor
            // inside a message text.
            EXPECT_EQ(a.text.find(wrongPin), std::string::npos) << a;
        }
    }
}

// ------------------------------------------------------------------ S/MIME envelopes

TEST(SmimeServices, EncryptedMessageOpensWithOpensslAndOnTheCard) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    const struct {
        const char* what;
        CardKind kind;
        // A std::string, because one row holds a zero byte and gives its length of 6; a char
        // pointer would end after "a\nb".
        std::string data;
        const char* type;  // whatever it says, the card is used
    } cases[] = {
        {"card, type 2", CardKind::Sha256, "機密 S/MIME 內容", "2"},
        {"bare line ends and a zero byte stay", CardKind::Sha256, std::string("a\nb\0c\n", 6), "2"},
        {"card with a signature pair only", CardKind::NoKeyx, "only SIGN", "2"},
        // Enciphering checks "slot" as the key store user at the card
        // reader's position; deciphering checks nothing and takes the number.
        {"type 0 still uses the card", CardKind::Sha256, "type zero", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cardtest::CardToken& card = w.card(c.kind);
        const Fields source = with({{"type", c.type}}, cardFields(w, c.kind));
        Fields enciphering = source;
        // A copy is changed, so `source` keeps the reader's number for the deciphering below.
        // Index 1 is "slot", as "type" was put in front of cardFields. With type "0" the field
        // must hold a user's name, and the user is picked at the reader's own position so that the
        // card in that reader is used.
        if (std::string(c.type) == "0") enciphering[1].second = userAt(w.slotOf(c.kind));
        Answer enc = call("/ws/SMIME_Encrypt", with(enciphering, {{"data", c.data}}));
        ASSERT_TRUE(enc.wellFormed) << enc;
        ASSERT_TRUE(enc.success) << enc;
        // The signing and verifying answers carry "func"; the envelope answers do not, and this
        // holds for deciphering too.
        EXPECT_FALSE(enc.has("func")) << enc;
        const std::string message = enc.str("cipherText");
        EXPECT_NE(message.find("application/pkcs7-mime"), std::string::npos) << enc;

        // Enciphered for the card's signature certificate: its key opens it.
        const std::string in = bench.put("message.eml", message);
        const std::string cert = bench.put("card.pem", card.sign.certPem());
        const std::string key = bench.put("card.key", card.sign.keyPem());
        // The fixture has the card's private key as a file as well, so openssl can open the
        // message without the card. This also shows why a card with no key exchange pair works:
        // the recipient is the signature certificate.
        ASSERT_TRUE(bench.openssl("cms -decrypt -in " + in + " -recip " + cert + " -inkey " + key + " -out " +
                                  bench.path("plain")));
        // Compared byte for byte, so a bare LF turned into CR LF or a text cut at the zero byte
        // would fail here.
        EXPECT_EQ(bench.read("plain"), CONTENT_HEADER + c.data);

        // The message may come in "sign" or, when "sign" is empty, in "data".
        for (const char* field : {"sign", "data"}) {
            SCOPED_TRACE(field);
            // Only one of the two fields is sent in each round, and `source` still has the
            // reader's number even where "type" is "0".
            Answer dec = call("/ws/SMIME_Decrypt", with(source, {{field, message}}));
            ASSERT_TRUE(dec.wellFormed) << dec;
            EXPECT_TRUE(dec.success) << dec;
            EXPECT_FALSE(dec.has("func")) << dec;
            EXPECT_EQ(dec.str("data"), upperHex(CONTENT_HEADER + c.data)) << dec;
        }
    }
}

TEST(SmimeServices, DecryptOpensMessagesFromOpensslAndPrefersSign) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    const cardtest::CardToken& card = w.card(CardKind::Sha256);
    const std::string cert = bench.put("card.pem", card.sign.certPem());
    // Has CR LF line ends already. Without -binary openssl turns LF into CR LF while enciphering,
    // and the bytes would then differ from this string.
    const std::string data = "from openssl\r\nsecond line\r\n";
    const std::string dataPath = bench.put("data.txt", data);
    ASSERT_TRUE(
        bench.openssl("smime -encrypt -in " + dataPath + " -out " + bench.path("a.eml") + " " + cert));
    // Differs from the first message in two ways: it uses triple DES as the content cipher, and
    // -text puts a text/plain header in front of the data.
    ASSERT_TRUE(bench.openssl("smime -encrypt -des3 -text -in " + dataPath + " -out " + bench.path("b.eml") +
                              " " + cert));
    const std::string plainMessage = bench.read("a.eml");
    const std::string textMessage = bench.read("b.eml");

    const Fields source = with({{"type", "2"}}, cardFields(w));
    Answer a = call("/ws/SMIME_Decrypt", with(source, {{"sign", plainMessage}}));
    ASSERT_TRUE(a.wellFormed) << a;
    EXPECT_TRUE(a.success) << a;
    EXPECT_EQ(a.str("data"), upperHex(data)) << a;

    // Headers the other program put inside are part of the answer.
    Answer b = call("/ws/SMIME_Decrypt", with(source, {{"data", textMessage}}));
    EXPECT_TRUE(b.success) << b;
    // The header is spelled "Content-Type" as openssl writes it, not "Content-type" as in
    // CONTENT_HEADER. The service gives back what was inside and puts no header of its own there.
    EXPECT_EQ(b.str("data"), upperHex("Content-Type: text/plain\r\n\r\n" + data)) << b;

    // With both, "sign" is the message.
    Answer both = call("/ws/SMIME_Decrypt", with(source, {{"sign", plainMessage}, {"data", textMessage}}));
    EXPECT_TRUE(both.success) << both;
    // Both messages can be opened with this card, so the content tells which was used: the one
    // from "data" would show the text/plain header.
    EXPECT_EQ(both.str("data"), upperHex(data)) << both;
}

// Whatever fails, below the service or in it, the page gets a result with
// the code and the texts of the error list.
TEST(SmimeServices, FailuresAreAnsweredWithTheirCode) {
    World& w = World::get();
    w.useSoftHsm();
    Workbench bench;
    const std::string wrongPin = "999999";
    const int slot = w.slotOf(CardKind::Sha256);
    Answer made =
        call("/ws/SMIME_Encrypt", {{"type", "2"}, {"slot", slot}, {"pin", svctest::CARD_PIN}, {"data", "x"}});
    ASSERT_TRUE(made.success) << made;
    // Enciphered for the Sha1 card but sent to the Sha256 card below: a well-formed envelope for
    // which that card holds no key.
    Answer forOther =
        call("/ws/SMIME_Encrypt", with({{"type", "2"}, {"data", "x"}}, cardFields(w, CardKind::Sha1)));
    ASSERT_TRUE(forOther.success) << forOther;
    // A proper S/MIME message that is signed and not enciphered, so its MIME headers alone do not
    // make it something to decipher.
    Answer signedMail = call("/ws/SMIME_Sign", with({{"type", "2"}, {"data", "x"}}, cardFields(w)));
    ASSERT_TRUE(signedMail.success) << signedMail;
    const std::string message = made.str("cipherText");

    const struct {
        const char* what;
        const char* path;
        Fields fields;
        std::set<std::string> codes;
        const char* message;  // beginning of a message
    } cases[] = {
        {"decrypt: not S/MIME",
         "/ws/SMIME_Decrypt",
         {{"slot", slot}, {"pin", svctest::CARD_PIN}, {"sign", "hello"}},
         {"EC0001"},
         "解密錯誤"},
        {"decrypt: nothing to decipher",
         "/ws/SMIME_Decrypt",
         {{"slot", slot}, {"pin", svctest::CARD_PIN}},
         {"EC0001"},
         "解密錯誤"},
        {"decrypt: enciphered for another card",
         "/ws/SMIME_Decrypt",
         {{"slot", slot}, {"pin", svctest::CARD_PIN}, {"sign", forOther.str("cipherText")}},
         {"EC0001"},
         "解密錯誤"},
        {"decrypt: a signed message",
         "/ws/SMIME_Decrypt",
         {{"slot", slot}, {"pin", svctest::CARD_PIN}, {"sign", signedMail.str("signature")}},
         {"EC0001"},
         "解密錯誤"},
        {"decrypt: wrong PIN",
         "/ws/SMIME_Decrypt",
         {{"slot", slot}, {"pin", wrongPin}, {"sign", message}},
         WRONG_PIN_CODES,
         "登入失敗"},
        {"decrypt: no such reader",
         "/ws/SMIME_Decrypt",
         {{"slot", 99}, {"pin", svctest::CARD_PIN}, {"sign", message}},
         {"EM0066"},
         "找不到讀卡機設備"},
        {"encrypt: wrong PIN",
         "/ws/SMIME_Encrypt",
         {{"type", "2"}, {"slot", slot}, {"pin", wrongPin}, {"data", "x"}},
         WRONG_PIN_CODES,
         "登入失敗"},
        {"encrypt: no such reader",
         "/ws/SMIME_Encrypt",
         {{"type", "2"}, {"slot", 99}, {"pin", svctest::CARD_PIN}, {"data", "x"}},
         {"EM0064"},
         "選取設備無效"},
        {"encrypt: no data",
         "/ws/SMIME_Encrypt",
         {{"type", "2"}, {"slot", slot}, {"pin", svctest::CARD_PIN}},
         {"EM0060"},
         "傳入資料長度為0"},
        {"encrypt: no PIN",
         "/ws/SMIME_Encrypt",
         {{"type", "2"}, {"slot", slot}, {"data", "x"}},
         {"EM0006"},
         "憑證密碼錯誤"},
        // The slot check follows "type": without "2", a reader's number names no key store user.
        {"encrypt: no type",
         "/ws/SMIME_Encrypt",
         {{"slot", slot}, {"pin", svctest::CARD_PIN}, {"data", "x"}},
         {"EM0004"},
         "憑證不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = call(c.path, c.fields);
        // Checked first and on its own, as the checks after it mean nothing if the page got no
        // result.
        ASSERT_TRUE(a.answered) << "no result";
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        EXPECT_EQ(c.codes.count(a.error), 1u) << a;
        EXPECT_TRUE(a.mentions(c.message)) << a;
        // Lets "data" be missing or empty, but no part of a plain text may come with an error.
        EXPECT_FALSE(a.has("data") && !a.str("data").empty()) << a;
        EXPECT_FALSE(a.has("cipherText")) << a;
        EXPECT_EQ(a.text.find(wrongPin), std::string::npos) << a;
    }
    // The card still deciphers with the right PIN after a wrong one.
    Answer after = call("/ws/SMIME_Decrypt", {{"slot", slot}, {"pin", svctest::CARD_PIN}, {"sign", message}});
    EXPECT_TRUE(after.success) << after;

    // Without a loadable card module.
    w.useNoModule();
    for (const char* path : {"/ws/SMIME_Encrypt", "/ws/SMIME_Decrypt"}) {
        SCOPED_TRACE(std::string("no card module, ") + path);
        // One set of fields serves both paths: "data" for enciphering, "sign" for deciphering.
        // There is no "type", which alone gives EM0004 in the table above; with no module the
        // answer is ES0008 instead, so the missing module is reported ahead of the slot check.
        Answer a = call(path, {{"slot", 0}, {"pin", svctest::CARD_PIN}, {"data", "x"}, {"sign", message}});
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_FALSE(a.success) << a;
        EXPECT_EQ(a.error, "ES0008") << a;
    }
    // The World is shared by the tests, so the card module is put back for whatever runs next.
    w.useSoftHsm();
}

// Sixteen pages at once: CMS signatures with key files and cards, envelopes
// opened on two cards and wrong PINs. Each answer is its own request's.
TEST(SmimeServices, ManyRequestsAtOnceKeepTheirAnswersApart) {
    World& w = World::get();
    w.useSoftHsm();
    const CardKind kinds[] = {CardKind::Sha256, CardKind::Sha1};
    std::string envelopes[2];
    // Prepared before the parallel part, one for each card. "envelope 0" belongs to the Sha256
    // card and "envelope 1" to the Sha1 card, so the opened text later tells which card answered.
    for (int k = 0; k < 2; ++k) {
        Answer a = call("/ws/SMIME_Encrypt", with({{"type", "2"}, {"data", "envelope " + std::to_string(k)}},
                                                  cardFields(w, kinds[k])));
        ASSERT_TRUE(a.success) << a;
        envelopes[k] = a.str("cipherText");
    }
    enum class Kind { KeyFileSign, CardSign, Decrypt, WrongPin };
    // The remainder is cast to the enum, so there must be exactly as many kinds as the divisor 4.
    const auto kindOf = [](size_t i) { return static_cast<Kind>(i % 4); };
    // Changes the card after each block of four, so each kind meets each card twice. Request 6 is
    // a Decrypt (6 % 4 = 2) on card 1 (6 / 4 = 1) and must give "envelope 1".
    const auto cardOf = [](size_t i) { return (i / 4) % 2; };
    const auto userOf = [&w](size_t i) -> const testpki::KeyStoreUser& {
        // Wraps around when the crowd is smaller than the index. The crowd must not be empty, or
        // the remainder would divide by zero.
        return w.store().user(w.crowd()[i % w.crowd().size()]);
    };
    std::vector<svctest::Request> requests;
    for (size_t i = 0; i < 16; ++i) {
        const CardKind kind = kinds[cardOf(i)];
        const std::string data = "request " + std::to_string(i);
        switch (kindOf(i)) {
            case Kind::KeyFileSign:
                requests.push_back(
                    {"/ws/P7_Sign",
                     {{"type", "0"}, {"slot", userOf(i).name}, {"pin", userOf(i).password}, {"data", data}}});
                break;
            case Kind::CardSign:
                requests.push_back(
                    {"/ws/SMIME_Sign", with({{"type", "2"}, {"data", data}}, cardFields(w, kind))});
                break;
            case Kind::Decrypt:
                requests.push_back(
                    {"/ws/SMIME_Decrypt", with({{"sign", envelopes[cardOf(i)]}}, cardFields(w, kind))});
                break;
            // The envelope is the right one for this card, so only the PIN can make the request
            // fail. In PKCS#11 a login counts for all of an application's sessions on a token, so
            // a wrong PIN must be refused even while another request is logged in to the same
            // card.
            case Kind::WrongPin:
                requests.push_back(
                    {"/ws/SMIME_Decrypt",
                     {{"slot", w.slotOf(kind)}, {"pin", "999999"}, {"sign", envelopes[cardOf(i)]}}});
                break;
        }
    }
    const std::vector<Answer> answers = svctest::together(requests);
    // Answers are matched to requests by index from here on, so a missing one has to stop the test
    // before the loop reads past the end.
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].first + ", request " + std::to_string(i));
        const Answer& a = answers[i];
        ASSERT_TRUE(a.wellFormed) << a;
        switch (kindOf(i)) {
            case Kind::KeyFileSign:
                EXPECT_TRUE(a.success) << a;
                // The subject belongs to the user of this index, so an answer swapped with that of
                // another user would show.
                EXPECT_EQ(a.str("signer"), svctest::reversedSubject(userOf(i).auth.x509())) << a;
                break;
            case Kind::CardSign:
                EXPECT_TRUE(a.success) << a;
                EXPECT_EQ(a.str("signer"), svctest::reversedSubject(w.card(kinds[cardOf(i)]).sign.x509()))
                    << a;
                EXPECT_NE(a.str("signature").find("MIME-Version"), std::string::npos) << a;
                break;
            case Kind::Decrypt:
                EXPECT_TRUE(a.success) << a;
                // Ties the answer to its card: the text names the card's index, and the other
                // card's envelope would differ in the last digit.
                EXPECT_EQ(a.str("data"), upperHex(CONTENT_HEADER + "envelope " + std::to_string(cardOf(i))))
                    << a;
                // A wrong PIN request runs at the same time, and its error text must not end up in
                // this answer.
                EXPECT_TRUE(a.messages.empty()) << a;
                break;
            case Kind::WrongPin:
                EXPECT_FALSE(a.success) << a;
                EXPECT_EQ(WRONG_PIN_CODES.count(a.error), 1u) << a;
                EXPECT_FALSE(a.has("data")) << a;
                break;
        }
    }
}
