/*
 * Tests X509Parser by building real certificates in memory and comparing what the reader returns
 * with the openssl command line, the OpenSSL library or fixed expected values. The helpers at the
 * top make raw DER, order certificates from testpki and turn a thrown ServiceError into its code,
 * so that the tests can run as tables of cases. Most tests follow one path: fill a CertOrder, make
 * the certificate, wrap it in an X509Parser and check its getters, its JSON description or its
 * checks. Error texts gather in the shared testpki::errorList(), which has to be cleared before a
 * check whose messages are counted.
 */
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/TextCodec.h"
#include "pki/X509Parser.h"
#include "pki/fixtures/KeyStoreFixture.h"
#include "pki/fixtures/TestPki.h"

using testpki::CertOrder;
using testpki::Extension;
using testpki::TestCert;
using zavtest::ScopedTimeZone;

namespace {

// ---- DER building blocks for extensions OpenSSL's configuration cannot say --

std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    // DER length: below 0x80 it is one byte. From there on the first byte is 0x80 plus the number
    // of length bytes, which follow with the highest first. Content of 300 bytes (0x012c) gives 82
    // 01 2c.
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string bytes;
        // Inserting at the front turns the low-byte-first walk into big-endian order, and stopping
        // at n == 0 keeps leading zero bytes out, as DER demands.
        for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        out.push_back(static_cast<char>(0x80 | bytes.size()));
        out += bytes;
    }
    return out + content;
}

// Returns the complete encoding, tag and length included, so the result goes straight into a
// SEQUENCE without another tlv(). The argument 1 makes OBJ_txt2obj accept only the dotted form and
// no names.
std::string oid(const char* dotted) {
    ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
    unsigned char* der = nullptr;
    // With der still null, i2d_ASN1_OBJECT allocates the buffer itself, which is why it is copied
    // out and then released with OPENSSL_free.
    int length = i2d_ASN1_OBJECT(object, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    ASN1_OBJECT_free(object);
    return out;
}

// subjectDirectoryAttributes with one PrintableString value per attribute.
std::string directoryAttributes(const std::vector<std::string>& values) {
    // Each attribute is a SEQUENCE of an OID and a SET holding the value. The last arc counts up
    // from 1, so {"19800101", "A123456789"} become 2.16.886.1.100.2.1 and 2.16.886.1.100.2.2. The
    // position in the vector therefore decides the OID.
    std::string attributes;
    int arc = 1;
    for (const std::string& value : values)
        attributes += tlv(
            0x30, oid(("2.16.886.1.100.2." + std::to_string(arc++)).c_str()) + tlv(0x31, tlv(0x13, value)));
    return tlv(0x30, attributes);
}

Extension derExtension(const char* name, const std::string& der) {
    Extension e;
    e.name = name;
    e.der = der;
    return e;
}

Extension confExtension(const char* name, const std::string& value) {
    Extension e;
    e.name = name;
    e.value = value;
    return e;
}

// Poco throws on malformed text, and extract throws when the top level is not an object, so a call
// that returns also proves the syntax.
Poco::JSON::Object::Ptr parseJson(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Member names of a description in the order the text lists them.
std::vector<std::string> memberOrder(const std::string& text) {
    std::vector<std::string> keys;
    // Relies on the layout of the description: a member name counts only right after the opening
    // brace or after a comma and a newline. Members written on one line would be missed, and so
    // would names with digits or underscores.
    static const std::regex member(R"((?:^\{|,\n)\"([A-Za-z]+)\":)");
    for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it)
        keys.push_back((*it)[1]);
    return keys;
}

// Returns capture group 1 of the first match, so a pattern needs one pair of parentheses. No match
// gives "", which the comparisons use on purpose: an item the command line does not print has to
// be empty in the reader too.
std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Runs `check`; returns the code it threw, or "" when it returned true.
std::string codeOf(const std::function<void()>& check) {
    // Only ServiceError is turned into a code. Any other exception leaves this function and fails
    // the test that called it.
    try {
        check();
        return std::string();
    } catch (const ServiceError& e) {
        // Has to happen before the exception goes out of scope, because the tests look at
        // testpki::errorList() after codeOf has returned.
        testpki::keepErrors(e);
        return e.code();
    }
}

// The defaults are set before `edit` runs, so an edit can replace them. Assigning an empty
// keyUsage takes digitalSignature away again.
TestCert certWith(const std::function<void(CertOrder&)>& edit) {
    CertOrder certSpec;
    certSpec.subject = {{"C", "TW"}, {"CN", "Reader Test"}};
    certSpec.keyUsage = {"digitalSignature"};
    edit(certSpec);
    return testpki::makeCert(certSpec);
}

}  // namespace

// Every item the description shows, against what the openssl command line
// reads from the same certificate.
TEST(X509Parser, ItemsAgreeWithOpensslCommandLine) {
    // CertOrder keeps a pointer to its issuer, so root is made once, outside the loop, and
    // outlives the orders that refer to it.
    const TestCert root = testpki::makeCa("Reader Root");
    struct Case {
        const char* label;
        testpki::KeyType keyType;
        std::string serial;  // decimal
        std::vector<std::pair<std::string, std::string>> subject;
        std::vector<std::string> usage;
        int version;
        const char* keyKind;
        const char* digest;
    };
    // The serials cover zero, a negative number and one too long for 64 bits. The version 1 case
    // asks for no key usage, since extensions exist only from version 3 on.
    const std::vector<Case> cases = {
        {"rsa, two OU, Chinese CN, long serial",
         testpki::KeyType::RSA,
         "123456789012345678901234567890",
         {{"C", "TW"}, {"O", "ZAV"}, {"OU", "A"}, {"OU", "B"}, {"CN", "王小明"}},
         {"digitalSignature", "nonRepudiation"},
         3,
         "RSA",
         "sha256"},
        {"ec, zero serial",
         testpki::KeyType::EC,
         "0",
         {{"C", "TW"}, {"CN", "EC Holder"}},
         {"keyAgreement", "digitalSignature"},
         3,
         "ECC",
         "sha384"},
        {"dsa, negative serial",
         testpki::KeyType::DSA,
         "-5",
         {{"CN", "DSA Holder"}, {"O", "Z"}},
         {"dataEncipherment"},
         3,
         "DSA",
         "sha256"},
        {"quote and backslash in CN, version 1",
         testpki::KeyType::RSA,
         "255",
         {{"C", "TW"}, {"CN", "Say \"hi\" \\ there"}},
         {},
         1,
         "RSA",
         "sha1"},
        {"no CN at all",
         testpki::KeyType::RSA,
         "65536",
         {{"C", "TW"}, {"O", "No Common Name"}},
         {"keyCertSign", "cRLSign", "decipherOnly", "encipherOnly"},
         3,
         "RSA",
         "sha512"},
    };
    testpki::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CertOrder certSpec;
        certSpec.keyType = c.keyType;
        certSpec.serial = c.serial;
        certSpec.subject = c.subject;
        certSpec.keyUsage = c.usage;
        certSpec.version = c.version;
        certSpec.issuer = &root;
        certSpec.digest = c.digest;
        const TestCert cert = testpki::makeCert(certSpec);
        const std::string file = dir.file("cert.pem");
        testpki::writeFile(file, cert.certPem());

        const std::string names = " -nameopt sep_comma_plus_space,sname,utf8";
        // Both runs share one shell command, with the marker line between them. The second differs
        // only in dn_rev, which lists the name parts in reverse order. If the first run fails, &&
        // suppresses the marker, find gives npos and substr throws, so the case cannot go on with
        // half the output.
        const std::string cli = zavtest::output(
            "openssl x509 -in " + file + " -noout -text -serial -fingerprint -sha1 -dateopt iso_8601" +
            " -startdate -enddate -subject -issuer" + names + " && echo REVERSED && openssl x509 -in " +
            file + " -noout -subject -issuer" + names + ",dn_rev");
        // The marker stays at the front of this part. The newline after it is what lets the
        // pattern "\nsubject=" match the first line of the second run.
        const std::string reversed = cli.substr(cli.find("REVERSED"));
        const std::string forward = cli.substr(0, cli.find("REVERSED"));

        const X509Parser p(cert.x509(), "ZIZU12");
        // The command line pads zero to "00"; the description writes the single digit.
        const std::string cliSerial = firstMatch(forward, "\nserial=(\\S+)");
        EXPECT_EQ(p.serialHex(), cliSerial == "00" ? "0" : cliSerial);
        EXPECT_EQ(p.serialDec(), c.serial);
        // The command line writes the digest as pairs parted by colons, the reader without them:
        // AB:CD becomes ABCD.
        std::string fingerprint = firstMatch(forward, "sha1 Fingerprint=(\\S+)");
        fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
        EXPECT_EQ(p.thumbPrint(), fingerprint);
        EXPECT_EQ(std::to_string(p.certVersion()), firstMatch(forward, "Version: (\\d+)"));
        EXPECT_EQ(p.signatureAlgorithm(), firstMatch(forward, "Signature Algorithm: (\\S+)"));
        // The command line prints only the name of the algorithm, so its number is compared with
        // the library instead.
        EXPECT_EQ(p.signatureAlgorithmNid(), X509_get_signature_nid(cert.x509()));
        EXPECT_EQ(p.subjectOneLine(), firstMatch(forward, "\nsubject=([^\n]*)"));
        EXPECT_EQ(p.issuerOneLine(), firstMatch(forward, "\nissuer=([^\n]*)"));
        EXPECT_EQ(p.subjectRevLine(), firstMatch(reversed, "\nsubject=([^\n]*)"));
        EXPECT_EQ(p.issuerRevLine(), firstMatch(reversed, "\nissuer=([^\n]*)"));
        // iso_8601 output ends in Z, and the reader writes GMT: "2049-12-31 23:59:59Z" has to
        // match "2049-12-31 23:59:59 GMT".
        EXPECT_EQ(p.notBefore(), firstMatch(forward, "notBefore=(\\S+ \\S+)Z") + " GMT");
        EXPECT_EQ(p.notAfter(), firstMatch(forward, "notAfter=(\\S+ \\S+)Z") + " GMT");
        EXPECT_EQ(p.publicKeyType(), c.keyKind);
        EXPECT_EQ(std::to_string(p.publicKeySize()), firstMatch(forward, "Public-Key: \\((\\d+) bit\\)"));
        // The command line prints this item for the EC key only, so for RSA and DSA the expected
        // curve name is the empty string.
        EXPECT_EQ(p.publicKeyECCurveName(), firstMatch(forward, "ASN1 OID: (\\S+)"));

        // The names stand on the line below the heading. Without the extension the result is "",
        // no name is found in it, and all nine bits are expected to be false.
        const std::string usageLine = firstMatch(forward, "X509v3 Key Usage:[^\n]*\n\\s*([^\n]*)");
        // The order is that of the KeyUsage bits, so the index is the bit number and has to agree
        // with keyUsage() and usagesDesc. The EC case, for example, expects bits 0 and 4.
        static const char* const cliNames[9] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                                "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                                "CRL Sign",          "Encipher Only",   "Decipher Only"};
        for (int bit = 0; bit < 9; ++bit)
            EXPECT_EQ(p.keyUsage()[bit], usageLine.find(cliNames[bit]) != std::string::npos)
                << X509Parser::usagesDesc[bit];

        // Attribute maps: repeated types are concatenated, CN always present.
        std::map<std::string, std::string> expected;
        // The order with OU=A and OU=B expects the single entry OU = "AB".
        for (const auto& entry : c.subject) expected[entry.first] += entry.second;
        // emplace does nothing when CN already exists, so only the case without a common name gets
        // the empty entry.
        expected.emplace("CN", "");
        EXPECT_EQ(p.subject(), expected);
        EXPECT_EQ(p.subjectCN(), expected["CN"]);
        EXPECT_EQ(p.issuerCN(), "Reader Root");

        // The description carries the same texts and parses as JSON.
        std::string json = "prefix:";
        p.toJson(json);
        // toJson has to append to the caller's string and leave what is already there. The seven
        // characters of the prefix are then cut off before parsing.
        ASSERT_EQ(json.rfind("prefix:", 0), 0u);
        Poco::JSON::Object::Ptr object = parseJson(json.substr(7));
        EXPECT_EQ(object->getValue<std::string>("cardType"), "ZIZU12");
        EXPECT_EQ(object->getValue<std::string>("serialNumber"), c.serial);
        EXPECT_EQ(object->getValue<std::string>("serialNumberHex"), p.serialHex());
        EXPECT_EQ(object->getValue<std::string>("sigAlogName"), p.signatureAlgorithm());
        EXPECT_EQ(object->getValue<std::string>("subjectCN"), expected["CN"]);
        EXPECT_EQ(object->getValue<std::string>("subjectRevDN"), p.subjectRevLine());
        EXPECT_EQ(object->getValue<std::string>("issuerRevDN"), p.issuerRevLine());
        EXPECT_EQ(object->getValue<std::string>("notAfterDate"), p.notAfter());
        // The value depends on dataEncipherment, not on digitalSignature: the DSA case gives "0",
        // while the case with only keyCertSign, cRLSign and the two "only" usages still gives "1".
        EXPECT_EQ(object->getValue<std::string>("usageSignature"), p.dataEncipherment() ? "0" : "1");
    }
}

TEST(X509Parser, DescriptionMembersFollowTheFixedOrderAndPresenceRules) {
    // Two responders are listed, but the description is expected to carry just the first.
    const std::string ocsp = "OCSP;URI:http://ocsp.one/,OCSP;URI:http://ocsp.two/";
    struct Case {
        const char* label;
        bool nullCert;
        std::string cardType;
        std::vector<Extension> extensions;
        std::vector<std::string> usage;
        std::vector<std::string> keys;
        std::map<std::string, std::string> values;
    };
    // Empty items differ: without a certificate, cardType, issuerCN and subjectCN disappear, while
    // serialNumber stays as "". The number of directory attributes picks the ID: of two, the
    // second is citizenID; of four, the third is companyID; one gives neither. The malformed case
    // holds a SET that claims 127 bytes but has none, and an attribute that starts with its SET
    // instead of an OID.
    const std::vector<Case> cases = {
        {"null certificate",
         true,
         "",
         {},
         {},
         {"serialNumber", "serialNumberHex", "sigAlogName", "issuerRevDN", "notBeforeDate", "notAfterDate",
          "subjectRevDN", "usageSignature", "filler"},
         {{"usageSignature", "1"}, {"filler", "OK"}, {"serialNumber", ""}}},
        {"card type, two OCSP, citizen",
         false,
         "ZIZU12",
         {confExtension("authorityInfoAccess", ocsp),
          derExtension("2.5.29.9", directoryAttributes({"19800101", "A123456789"}))},
         {"digitalSignature", "dataEncipherment"},
         {"cardType", "serialNumber", "serialNumberHex", "sigAlogName", "issuerCN", "issuerRevDN",
          "notBeforeDate", "notAfterDate", "subjectCN", "subjectRevDN", "ocsp", "citizenID", "usageSignature",
          "filler"},
         {{"cardType", "ZIZU12"},
          {"ocsp", "http://ocsp.one/"},
          {"citizenID", "A123456789"},
          {"usageSignature", "0"}}},
        {"business certificate",
         false,
         "",
         {derExtension("2.5.29.9", directoryAttributes({"x", "y", "12345678", "z"}))},
         {"digitalSignature"},
         {"serialNumber", "serialNumberHex", "sigAlogName", "issuerCN", "issuerRevDN", "notBeforeDate",
          "notAfterDate", "subjectCN", "subjectRevDN", "companyID", "usageSignature", "filler"},
         {{"companyID", "12345678"}, {"usageSignature", "1"}}},
        {"one directory attribute gives no ID",
         false,
         "",
         {derExtension("2.5.29.9", directoryAttributes({"only"}))},
         {"digitalSignature"},
         {"serialNumber", "serialNumberHex", "sigAlogName", "issuerCN", "issuerRevDN", "notBeforeDate",
          "notAfterDate", "subjectCN", "subjectRevDN", "usageSignature", "filler"},
         {}},
        {"malformed directory attributes are ignored",
         false,
         "",
         {derExtension("2.5.29.9", tlv(0x30, tlv(0x30, oid("1.2.3") + "\x31\x7f"))),
          derExtension("2.5.29.9",
                       tlv(0x30, tlv(0x30, tlv(0x31, tlv(0x13, "A")) +
                                               tlv(0x30, oid("1.2.3") + tlv(0x31, tlv(0x13, "B"))))))},
         {"digitalSignature"},
         {"serialNumber", "serialNumberHex", "sigAlogName", "issuerCN", "issuerRevDN", "notBeforeDate",
          "notAfterDate", "subjectCN", "subjectRevDN", "usageSignature", "filler"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestCert cert;
        // In the null case cert stays default-constructed and no order is placed.
        if (!c.nullCert)
            cert = certWith([&](CertOrder& s) {
                s.extensions = c.extensions;
                s.keyUsage = c.usage;
            });
        const X509Parser p(cert.x509(), c.cardType);
        std::string json;
        p.toJson(json);
        // Compares the whole list, so a missing, extra or moved member fails. The values below are
        // checked only where the case names them.
        EXPECT_EQ(memberOrder(json), c.keys) << json;
        EXPECT_EQ(json.front(), '{');
        EXPECT_EQ(json.back(), '}');
        Poco::JSON::Object::Ptr object = parseJson(json);
        for (const auto& value : c.values)
            EXPECT_EQ(object->getValue<std::string>(value.first), value.second);
    }
}

TEST(X509Parser, ValidityFieldsAreReadAsUtcWhateverTheTimeZone) {
    struct Case {
        std::string notBefore, notAfter;
        const char* beforeText;
        const char* afterText;
    };
    // A two-digit year from 50 to 99 means 19xx and from 00 to 49 means 20xx, so 491231235959Z is
    // the last second the short form can express. The year 2050 needs the four-digit form.
    const std::vector<Case> cases = {
        {"700101000000Z", "491231235959Z", "1970-01-01 00:00:00 GMT", "2049-12-31 23:59:59 GMT"},
        {"20000229120000Z", "20500101000000Z", "2000-02-29 12:00:00 GMT", "2050-01-01 00:00:00 GMT"},
        {"991231235959Z", "000101000000Z", "1999-12-31 23:59:59 GMT", "2000-01-01 00:00:00 GMT"},
    };
    // POSIX zone strings count westward: TST-8 is eight hours ahead of UTC, and EST5EDT is five
    // behind, with summer time.
    for (const char* zone : {"UTC0", "TST-8", "EST5EDT,M3.2.0,M11.1.0"}) {
        ScopedTimeZone tz(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.notBefore + " " + c.notAfter);
            const TestCert cert = certWith([&](CertOrder& s) {
                s.notBefore = c.notBefore;
                s.notAfter = c.notAfter;
            });
            const X509Parser p(cert.x509());
            EXPECT_EQ(p.notBefore(), c.beforeText);
            EXPECT_EQ(p.notAfter(), c.afterText);
            // OpenSSL's own reading of the same fields, as UTC seconds.
            std::tm tm{};
            ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.x509()), &tm), 1);
            // timegm takes the fields as UTC. mktime would apply the zone set above and shift the
            // expected value by hours.
            EXPECT_EQ(p.notBeforeTime(), static_cast<int64_t>(timegm(&tm)));
            ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.x509()), &tm), 1);
            EXPECT_EQ(p.notAfterTime(), static_cast<int64_t>(timegm(&tm)));
        }
    }
}

TEST(X509Parser, CheckCertValidReportsUsageAndPeriodFailures) {
    struct Case {
        const char* label;
        std::vector<std::string> usage;
        long notBeforeOffset, notAfterOffset;
        bool encryption;
        const char* code;  // "" passes
        const char* text;
    };
    // Signing and encryption have separate codes for the same failure, for example EM0011 and
    // EM0087 for an expired certificate. The last case breaks both rules at once, wrong usage and
    // expired, and has to report the usage, EM0085.
    const std::vector<Case> cases = {
        {"signing, valid a few more seconds", {"digitalSignature"}, -60, 5, false, "", ""},
        {"encryption, valid a few more seconds", {"dataEncipherment"}, -60, 5, true, "", ""},
        {"signing, expired a second ago", {"digitalSignature"}, -60, -1, false, "EM0011", "憑證已過期"},
        {"encryption, expired a second ago", {"dataEncipherment"}, -60, -1, true, "EM0087", "加密憑證已過期"},
        {"signing, not yet valid", {"digitalSignature"}, 600, 3600, false, "EM0012", "憑證尚未合法"},
        {"encryption, not yet valid", {"dataEncipherment"}, 600, 3600, true, "EM0086", "加密憑證尚未合法"},
        {"signing without digitalSignature",
         {"dataEncipherment"},
         -60,
         3600,
         false,
         "EM0019",
         "不合法的keyUsage"},
        {"encryption without dataEncipherment",
         {"digitalSignature"},
         -60,
         3600,
         true,
         "EM0085",
         "加密憑證的keyUsage不合法"},
        {"usage is checked before the period",
         {"digitalSignature"},
         -60,
         -1,
         true,
         "EM0085",
         "加密憑證的keyUsage不合法"},
    };
    // Zones far from UTC on both sides: reading a bound as local time would move it by 14 or 11
    // hours and upset the cases that lie only seconds from a bound.
    for (const char* zone : {"UTC0", "TST-14", "XST+11"}) {
        ScopedTimeZone tz(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.label);
            // Made inside the loop, right before the check. A certificate with five seconds left
            // would otherwise run out while earlier cases are still working.
            const TestCert cert = certWith([&](CertOrder& s) {
                s.keyUsage = c.usage;
                s.notBeforeOffset = c.notBeforeOffset;
                s.notAfterOffset = c.notAfterOffset;
            });
            const X509Parser p(cert.x509());
            testpki::errorList().clear();
            EXPECT_EQ(codeOf([&] { p.checkCertValid(c.encryption); }), c.code);
            // An empty text marks a case that passes, and then no message may have been recorded.
            // A failure has to record exactly one.
            if (*c.text) {
                ASSERT_EQ(testpki::errorList().size(), 1u);
                EXPECT_EQ(testpki::errorList()[0], c.text);
            } else {
                EXPECT_TRUE(testpki::errorList().empty());
            }
        }
    }
}

TEST(X509Parser, CheckCertValidAcceptsBothBoundsExactly) {
    const TestCert cert = certWith([](CertOrder& s) {
        // Both usages are present so that the usage check passes in either mode and only the
        // period decides.
        s.keyUsage = {"digitalSignature", "dataEncipherment"};
    });
    const X509Parser p(cert.x509());
    const int64_t from = p.notBeforeTime(), to = p.notAfterTime();
    struct Case {
        int64_t now;
        const char* sign;
        const char* encrypt;
    };
    // Both ends are inclusive: `from` and `to` pass, one second before is "not yet valid" and one
    // second after is "expired". Passing the time in keeps the result independent of the clock.
    for (const Case& c : std::vector<Case>{
             {from, "", ""}, {to, "", ""}, {from - 1, "EM0012", "EM0086"}, {to + 1, "EM0011", "EM0087"}}) {
        SCOPED_TRACE(c.now - from);
        EXPECT_EQ(codeOf([&] { p.checkCertValid(false, c.now); }), c.sign);
        EXPECT_EQ(codeOf([&] { p.checkCertValid(true, c.now); }), c.encrypt);
    }
}

TEST(X509Parser, VerifyCertTrustsOnlyTheTrustedList) {
    const TestCert root = testpki::makeCa("Chain Root");
    const TestCert intermediate = testpki::makeCa("Chain Intermediate", &root);
    const TestCert leaf = testpki::makeLeaf("Chain Leaf", intermediate);
    const TestCert direct = testpki::makeLeaf("Direct Leaf", root);
    const TestCert otherRoot = testpki::makeCa("Unrelated Root");
    const TestCert expired = certWith([&](CertOrder& s) {
        s.issuer = &root;
        s.notBeforeOffset = -7200;
        s.notAfterOffset = -3600;
    });

    auto stack = [](std::vector<const TestCert*> certs) {
        // sk_X509_push stores the bare pointer without adding a reference, so release() passes on
        // the one that share() returned. The certificates in the list keep their own.
        ossl::X509StackPtr s(sk_X509_new_null());
        for (const TestCert* c : certs) sk_X509_push(s.get(), ossl::share(c->x509()).release());
        return s;
    };
    struct Case {
        const char* label;
        const TestCert* subject;
        std::vector<const TestCert*> chain, trusted;
        // Keeps a null trusted list apart from an empty one. Both have to be refused, even for a
        // self-signed certificate.
        bool nullTrusted;
        bool ok;
    };
    // The intermediate helps only when it is in the trusted list. The same leaf fails when the
    // intermediate comes in the chain argument and just the root is trusted.
    const std::vector<Case> cases = {
        {"leaf under root", &direct, {}, {&root}, false, true},
        {"leaf under intermediate, both trusted", &leaf, {}, {&otherRoot, &intermediate, &root}, false, true},
        {"chain argument does not supply issuers", &leaf, {&intermediate}, {&root}, false, false},
        {"self-signed with empty trusted list", &root, {}, {}, false, false},
        {"self-signed with no trusted list", &root, {}, {}, true, false},
        {"unrelated root", &direct, {}, {&otherRoot}, false, false},
        {"expired leaf", &expired, {}, {&root}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ossl::X509StackPtr chain = stack(c.chain), trusted = stack(c.trusted);
        testpki::errorList().clear();
        // Once as the reader's own certificate, once handed to another reader.
        const X509Parser own(c.subject->x509());
        const X509Parser other(otherRoot.x509());
        for (const auto& check :
             {std::function<void()>(
                  [&] { own.verifyCert(chain.get(), c.nullTrusted ? nullptr : trusted.get()); }),
              std::function<void()>([&] {
                  // The third argument has to take the place of the reader's own certificate. If
                  // it were ignored, the "unrelated root" case would succeed, because otherRoot
                  // itself is in that trusted list.
                  other.verifyCert(chain.get(), c.nullTrusted ? nullptr : trusted.get(), c.subject->x509());
              })}) {
            // Cleared for each of the two checks, since both fail in the same way and the count
            // below has to be 1 for each alone.
            testpki::errorList().clear();
            EXPECT_EQ(codeOf(check), c.ok ? "" : "EM0016");
            if (!c.ok) {
                ASSERT_EQ(testpki::errorList().size(), 1u);
                EXPECT_EQ(testpki::errorList()[0].rfind("Verify Cert. Chain Fail: ", 0), 0u)
                    << testpki::errorList()[0];
                // The fixed prefix has to be followed by some reason, whose wording is left open.
                EXPECT_GT(testpki::errorList()[0].size(), std::string("Verify Cert. Chain Fail: ").size());
            }
        }
    }
}

TEST(X509Parser, ExtensionsYieldAddressesInCertificateOrder) {
    // CRL distribution points: one with two full names, one relative to the
    // issuer with two attributes, one without a name.
    const std::string fullNames =
        tlv(0xa0, tlv(0xa0, tlv(0x86, "http://crl.one/a.crl") + tlv(0x86, "ldap://crl.two/b")));
    // Tag a0 holds the distribution point name. Inside it, a0 is a list of full names, with 86 for
    // a URI, and a1 is a name relative to the issuer. Both attribute values of the relative name
    // are expected in crlUrls(), although they are not URLs.
    const std::string relative = tlv(0xa0, tlv(0xa1, tlv(0x30, oid("2.5.4.3") + tlv(0x0c, "CRL Part")) +
                                                         tlv(0x30, oid("2.5.4.11") + tlv(0x13, "Unit"))));
    // Only the reasons field, tag 81: seven unused bits, then the bit string 80. With no name in
    // it, this point adds nothing to the expected list.
    const std::string noName = tlv(0x81, std::string("\x07\x80", 2));
    const std::string crl = tlv(0x30, tlv(0x30, fullNames) + tlv(0x30, relative) + tlv(0x30, noName));

    struct Case {
        const char* label;
        std::vector<Extension> extensions;
        std::vector<std::string> usage;
        bool usageFirst;
        std::vector<std::string> altNames, crls, ocsps;
        std::vector<int> bits;
    };
    // The alternative names expect the IPv4 address as text but no entry for the IPv6 address ::1.
    // The caIssuers address must not show up among the OCSP ones. `bits` lists the key usage bits
    // that are set: nonRepudiation is 1 and keyAgreement is 4.
    const std::vector<Case> cases = {
        {"alt names, CRL, two OCSP",
         {confExtension("subjectAltName",
                        "email:a@b.example,DNS:host.example,IP:10.1.2.3,IP:::1,URI:https://u.example/"),
          derExtension("crlDistributionPoints", crl),
          confExtension("authorityInfoAccess",
                        "caIssuers;URI:http://ca/,OCSP;URI:http://o1/,OCSP;URI:http://o2/")},
         {"nonRepudiation", "keyAgreement"},
         false,
         {"a@b.example", "host.example", "10.1.2.3", "https://u.example/"},
         {"http://crl.one/a.crl", "ldap://crl.two/b", "CRL Part", "Unit"},
         {"http://o1/", "http://o2/"},
         {1, 4}},
        {"keyUsage as the first extension",
         {},
         {"digitalSignature", "decipherOnly"},
         true,
         {},
         {},
         {},
         {0, 8}},
        {"no keyUsage extension", {}, {}, false, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TestCert cert = certWith([&](CertOrder& s) {
            s.extensions = c.extensions;
            s.keyUsage = c.usage;
            s.keyUsageFirst = c.usageFirst;
        });
        // Proves that the certificate really has key usage at index 0. That index is a valid find,
        // while OpenSSL's lookups report absence with a negative number, so a reader that mixes
        // them up would fail here.
        if (c.usageFirst) {
            ASSERT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.x509(), 0))), NID_key_usage);
        }
        const X509Parser p(cert.x509());
        EXPECT_EQ(p.subjectAltNames(), c.altNames);
        EXPECT_EQ(p.crlUrls(), c.crls);
        EXPECT_EQ(p.ocspUrls(), c.ocsps);
        for (int bit = 0; bit < 9; ++bit)
            EXPECT_EQ(p.keyUsage()[bit], std::find(c.bits.begin(), c.bits.end(), bit) != c.bits.end()) << bit;
    }
}

TEST(X509Parser, JsonStringsSurviveTheParser) {
    struct Case {
        std::string raw;
        std::string parsed;
    };
    // Ill-formed UTF-8 is replaced, not dropped. e4 b8 is a valid start cut short and counts as
    // one part. c0 can never start a character, so c0 af gives two marks. ed must not be followed
    // by a0, so ed a0 80 gives three. The nul case passes its length, 12, because the literal
    // would otherwise end at the zero byte.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        {std::string("ctl \x01\x1f\t\n\r\b\f end"), std::string("ctl \x01\x1f\t\n\r\b\f end")},
        {"中文 €", "中文 €"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"cut \xe4\xb8", "cut \xef\xbf\xbd"},  // one U+FFFD per maximal ill-formed part, as on the wire
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12)},
    };
    for (const Case& c : cases) {
        // appendJsonString is expected to write the quotes itself, so only the braces and the key
        // are added around it.
        std::string text = "{\"k\":";
        TextCodec::appendJsonString(text, c.raw);
        text += "}";
        Poco::JSON::Object::Ptr object;
        ASSERT_NO_THROW(object = parseJson(text)) << text;
        EXPECT_EQ(object->getValue<std::string>("k"), c.parsed) << text;
    }
}

TEST(X509Parser, PemRoundTripsAndNullReaderIsEmpty) {
    const TestCert cert = certWith([](CertOrder&) {});
    const std::string pem = X509Parser(cert.x509()).pem();
    // The memory BIO reads from pem's own buffer without copying it, so pem has to stay alive and
    // unchanged until the certificate is read back.
    ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::X509Ptr back(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(X509_cmp(back.get(), cert.x509()), 0);

    // A reader without a certificate is allowed: getters give neutral values, with -1 for the key
    // size, while verifyCert still throws a ServiceError with its usual code.
    const X509Parser empty(nullptr);
    EXPECT_EQ(empty.pem(), "");
    EXPECT_EQ(empty.notBeforeTime(), 0);
    EXPECT_EQ(empty.notAfterTime(), 0);
    EXPECT_EQ(empty.publicKeySize(), -1);
    EXPECT_TRUE(empty.subject().empty());
    EXPECT_EQ(codeOf([&] { empty.verifyCert(nullptr, nullptr); }), "EM0016");
}
