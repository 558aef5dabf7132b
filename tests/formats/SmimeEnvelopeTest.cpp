// The S/MIME envelope of the formatter, judged by the openssl command line in
// both directions: what the formatter writes opens with `openssl cms
// -decrypt`, and what `openssl smime -encrypt` writes opens here.

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>

#include "base/TextCodec.h"
#include "base/fixtures/TestSupport.h"
#include "formats/SmimeEnvelope.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/fixtures/TestPki.h"

using testpki::TestCert;

namespace {

// Drives SmimeEnvelope in both directions against the openssl program: seal writes a message for a
// recipient certificate, opensslOpens has the command line decipher it, and open has the
// formatter's own reader decipher it. The certificates are made once for the suite and shared,
// while the temporary directory and the recipient's PEM files belong to a single test. Expected
// plaintext of sealed messages begins with HEADER, because the writer puts that MIME header inside
// the enciphered content. The failure loops clear the error list first, then compare the thrown
// code, the list and OpenSSL's error queue.
const std::string HEADER = "Content-type: text/plain\r\n\r\n";

// The reader reports plaintext as upper-case hexadecimal, so expected bytes go through the codec
// before they are compared with it.
std::string hex(const std::string& bytes) {
    std::string out;
    TextCodec::binToHex(bytes, out);
    return out;
}

class Envelope : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TestCert(testpki::makeCa("Envelope Root"));
        // The card's signature certificate receives these messages, so the
        // key usage of a signing certificate must not stand in the way.
        me = new TestCert(testpki::makeLeaf("envelope recipient", *root));
        other = new TestCert(testpki::makeLeaf("someone else", *root));
        testpki::CertOrder ecSpec;
        ecSpec.subject = {{"CN", "ec recipient"}};
        ecSpec.keyType = testpki::KeyType::EC;
        ec = new TestCert(testpki::makeCert(ecSpec));
    }
    static void TearDownTestSuite() {
        // Going through the addresses of the static pointers lets the loop null the members
        // themselves. Deleting a null pointer does nothing, so this also works when the suite
        // setup stopped halfway.
        for (TestCert** cert : {&root, &me, &other, &ec}) {
            delete *cert;
            *cert = nullptr;
        }
    }
    void SetUp() override {
        certPath = dir.file("me.pem");
        keyPath = dir.file("me.key");
        testpki::writeFile(certPath, me->certPem());
        testpki::writeFile(keyPath, me->keyPem());
    }

    // The text in out is what the writer appends to. It is taken by value, so a caller's prefix
    // stays untouched and the default gives a message on its own.
    static std::string seal(X509* recipient, const std::string& data, std::string out = "") {
        // The signer's parts are handed over and must not shape the message.
        return SmimeEnvelope::toKXSmimeCMSCrypt(me->x509(), me->pkey(), recipient, data, "signature bytes",
                                                out, nullptr);
    }
    // The deciphered bytes in hexadecimal.
    static std::string open(const std::string& text) {
        return SmimeEnvelope::decipherToHex(me->pkey(), me->x509(), text);
    }
    // `openssl cms -decrypt` with the recipient's key; false when it fails.
    bool opensslOpens(const std::string& message, std::string& plain) {
        const std::string in = dir.file("in.eml"), out = dir.file("out.bin");
        testpki::writeFile(in, message);
        // Cases of one test share out.bin, so it is removed first; otherwise the plaintext of an
        // earlier case could be read as the result of this one.
        std::remove(out.c_str());
        if (zavtest::run("openssl cms -decrypt -in " + in + " -recip " + certPath + " -inkey " + keyPath +
                         " -out " + out) != 0)
            return false;
        plain = testpki::readFile(out);
        return true;
    }

    static TestCert* root;
    static TestCert* me;
    static TestCert* other;
    static TestCert* ec;
    // GoogleTest builds a new fixture object for each test, so files never carry over from one
    // test to the next, unlike the static certificates above.
    testpki::TempDir dir;
    std::string certPath, keyPath;
};

TestCert* Envelope::root = nullptr;
TestCert* Envelope::me = nullptr;
TestCert* Envelope::other = nullptr;
TestCert* Envelope::ec = nullptr;

TEST_F(Envelope, WrittenMessageOpensWithTheCommandLineAndRoundTrips) {
    // The count of 12 in the third case takes the 11 written characters plus the literal's own
    // terminating zero, so that data also ends in a zero byte. The last case has 70003 bytes.
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"abc", "abc"},
        {"empty", ""},
        // No line-end conversion and no trimming: the bytes go in as they are.
        {"bare LF, CR, zero byte, trailing spaces", std::string("a\nb\rc\0d  \n\n", 12)},
        {"UTF-8 and CP950", "中文 \xA4\xA4\xA4\xE5"},
        {"larger than one read buffer", std::string(70000, 'x') + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = seal(me->x509(), c.data);
        ASSERT_FALSE(message.empty());
        EXPECT_NE(message.find("smime-type=enveloped-data"), std::string::npos);

        std::string plain;
        ASSERT_TRUE(opensslOpens(message, plain)) << message.substr(0, 400);
        EXPECT_EQ(plain, HEADER + c.data);

        EXPECT_EQ(open(message), hex(HEADER + c.data));
    }
    // The edge the format is known by: 26 header bytes and "abc" in upper-case hexadecimal.
    const std::string abc = open(seal(me->x509(), "abc"));
    // The header is 24 characters plus CR LF CR LF, 28 bytes; with the 3 bytes of "abc" that makes
    // 31, and two digits for each give 62.
    EXPECT_EQ(abc.size(), 62u);
    EXPECT_EQ(abc, "436F6E74656E742D747970653A20746578742F706C61696E0D0A0D0A616263");
}

TEST_F(Envelope, MessageIsTripleDesForOneRecipientByIssuerAndSerialWithNothingElse) {
    const std::string message = seal(me->x509(), "structure");
    const std::string in = dir.file("m.eml");
    testpki::writeFile(in, message);
    int status = 0;
    const std::string printed =
        zavtest::output("openssl cms -cmsout -print -inform SMIME -in " + in, &status);
    ASSERT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("contentType: pkcs7-envelopedData"), std::string::npos) << printed;
    EXPECT_NE(printed.find("des-ede3-cbc"), std::string::npos) << printed;
    // The recipient entry names its certificate by issuer and serial number, the alternative to a
    // subject key identifier.
    EXPECT_NE(printed.find("issuerAndSerialNumber"), std::string::npos) << printed;
    EXPECT_NE(printed.find("rsaEncryption"), std::string::npos) << printed;
    // One recipient, no originator certificates, no signature.
    EXPECT_EQ(printed.find("d.ktri"), printed.rfind("d.ktri")) << printed;
    // seal hands over a signing certificate, its key and signature bytes, so a signer block here
    // would mean that they had leaked into the message.
    EXPECT_EQ(printed.find("signerInfos"), std::string::npos) << printed;
    EXPECT_NE(printed.find("originatorInfo: <ABSENT>"), std::string::npos) << printed;
}

TEST_F(Envelope, EveryMessageHasItsOwnKeyAndTheWriterAppends) {
    const std::string first = seal(me->x509(), "same data");
    const std::string second = seal(me->x509(), "same data");
    // Equal texts for equal data would mean that nothing random had entered the message.
    EXPECT_NE(first, second);
    const std::string appended = seal(me->x509(), "x", "kept prefix|");
    EXPECT_EQ(appended.rfind("kept prefix|", 0), 0u);
    // The prefix "kept prefix|" is 12 characters long. It has to come off before reading, because
    // the MIME headers must open the text.
    EXPECT_EQ(open(appended.substr(12)), hex(HEADER + "x"));
}

TEST_F(Envelope, WriterRaisesEM0071AndAppendsNothingForACertificateThatCannotReceive) {
    // The cast gives both list elements the type X509*; a bare nullptr would leave the element
    // type of the loop undeducible.
    for (X509* recipient : {static_cast<X509*>(nullptr), ec->x509()}) {
        SCOPED_TRACE(recipient ? "EC key" : "no certificate");
        zavtest::clearErrors();
        std::string out = "unchanged";
        EXPECT_EQ(zavtest::thrownCode([&] {
                      SmimeEnvelope::toKXSmimeCMSCrypt(nullptr, nullptr, recipient, "data", "", out, nullptr);
                  }),
                  "EM0071");
        EXPECT_EQ(out, "unchanged");
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{"進行資料加密, 過程錯誤"});
        // Entries left in OpenSSL's per-thread queue would be taken for the failure of some later,
        // unrelated call on this thread.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(Envelope, MessagesFromTheCommandLineOpenWithTheirHeadersKept) {
    // One line end is CR LF already and the other a bare LF, so conversion changes just the
    // second: 34 bytes become 35.
    const std::string data = "from another program\r\nsecond line\n";
    const std::string dataPath = dir.file("data.txt");
    testpki::writeFile(dataPath, data);
    // Without -binary the other program sends its lines with CR LF; what it
    // sent is what comes back.
    const std::string crlf = "from another program\r\nsecond line\r\n";
    // The ciphers differ from case to case, so the reader has to take the algorithm from the
    // message and not assume the writer's triple DES. The header that -text adds has to come back
    // like any other content.
    const struct {
        const char* what;
        const char* options;
        std::string expected;
    } cases[] = {
        {"openssl smime, its default cipher", "smime -encrypt", crlf},
        {"openssl smime -des3", "smime -encrypt -des3", crlf},
        {"openssl smime -aes256 -text", "smime -encrypt -aes256 -text",
         "Content-Type: text/plain\r\n\r\n" + crlf},
        {"openssl cms -binary", "cms -encrypt -binary -aes128", data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("enc.eml");
        ASSERT_EQ(zavtest::run(std::string("openssl ") + c.options + " -in " + dataPath + " -out " + out +
                               " " + certPath),
                  0);
        EXPECT_EQ(open(testpki::readFile(out)), hex(c.expected));
    }
}

TEST_F(Envelope, ReaderRaisesEC0001ForWhatItCannotOpen) {
    const std::string forMe = seal(me->x509(), "secret");
    const std::string forOther = seal(other->x509(), "secret");
    std::string signedText, signedData = "signed, not enveloped";
    SoftwareKeyOps::p7Sign(me->x509(), me->pkey(), signedData, signedText, false, true);
    // Cuts at the blank line that ends the MIME headers. The search relies on the writer ending
    // those lines with a bare LF.
    std::string body = forMe.substr(forMe.find("\n\n") + 2);

    // The first three cases separate the ways key and certificate can miss: no entry for this
    // certificate, an entry whose key is not the one given, and a matching pair the message was
    // not written for. The others fail because of the text itself.
    const struct {
        const char* what;
        std::string text;
        EVP_PKEY* key;
        X509* cert;
    } cases[] = {
        {"enciphered for another certificate", forOther, me->pkey(), me->x509()},
        {"right entry, wrong key", forMe, other->pkey(), me->x509()},
        {"entry of another certificate", forMe, other->pkey(), other->x509()},
        {"S/MIME signed message", signedText, me->pkey(), me->x509()},
        {"base64 body without MIME headers", body, me->pkey(), me->x509()},
        {"cut in half", forMe.substr(0, forMe.size() / 2), me->pkey(), me->x509()},
        {"empty", "", me->pkey(), me->x509()},
        {"plain text", "hello, this is no message", me->pkey(), me->x509()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zavtest::clearErrors();
        EXPECT_EQ(zavtest::thrownCode([&] { SmimeEnvelope::decipherToHex(c.key, c.cert, c.text); }),
                  "EC0001");
        // The one text the page gets; nothing of the toolkit's.
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{"解密錯誤"});
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // Without a key the reader must throw the same code and not pass the null on. The error list
    // is not looked at here, as it still holds the line of the last case.
    EXPECT_EQ(zavtest::thrownCode([&] { SmimeEnvelope::decipherToHex(nullptr, me->x509(), forMe); }),
              "EC0001");
}

}  // namespace
