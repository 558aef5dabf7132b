// The formatter's segment prefix, its certificate ownership rule, and the
// signed-data and envelope texts: bytes checked against texts built here and
// by the openssl command line, readers fed every malformed shape that matters.

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Message.h"
#include "base/fixtures/TestSupport.h"
#include "formats/KXFormatter.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/fixtures/TestPki.h"

using testpki::TestCert;
using zavtest::clearErrors;
using zavtest::thrownCode;

namespace {

using Items = std::vector<std::string>;

// The prefix is a two-digit count of the length's digits, then the length in decimal: 1024 has
// four digits and gives "04" + "1024". Zero still has one digit, so it gives "010" and not "00".
TEST(KXFormatter, SegmentLengthPrefixCountsTheDigitsFirst) {
    // The values sit on both sides of a digit change (9 and 10), at 2^31, where a signed 32-bit
    // length would turn negative, and at the largest uint32_t.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "010"},
        {7, "017"},
        {9, "019"},
        {10, "0210"},
        {100, "03100"},
        {128, "03128"},
        {1024, "041024"},
        {999999999, "09999999999"},
        {2147483648u, "102147483648"},
        {4294967295u, "104294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(KXFormatter::segmentLengthFormat(c.first), c.second) << c.first;
}

// Counts how often certificates marked with a counter are freed.
class FreeCounter {
public:
    FreeCounter() {
        // Static, so the process reserves a single index that all counters share; each call of
        // CRYPTO_get_ex_new_index would reserve another one.
        static const int index =
            CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr,
                                    [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                        // OpenSSL runs this callback for every X509 freed after
                                        // the registration, also for unmarked ones, whose pointer
                                        // is null.
                                        if (ptr) ++*static_cast<std::atomic<int>*>(ptr);
                                    });
        _index = index;
    }
    // A new certificate whose every free is counted.
    ossl::X509Ptr marked(const testpki::TestCert& cert) {
        // A duplicate has its own reference count, so the mark does not touch the test certificate
        // it was made from.
        ossl::X509Ptr copy(X509_dup(cert.x509()));
        // The certificate keeps a bare pointer to `frees`, so the counter must outlive the
        // certificates it marked.
        X509_set_ex_data(copy.get(), _index, &frees);
        return copy;
    }
    std::atomic<int> frees{0};

private:
    int _index;
};

// The writers only borrow certificates. A writer that freed one would raise the counter early; one
// that kept an extra reference would leave it below 2 at the end.
TEST(KXFormatter, WritersLeaveTheCallersCertificatesAlone) {
    testpki::TestCert cert = testpki::makeCert(testpki::CertOrder());
    FreeCounter counter;
    // Declared after `counter`, so they are destroyed before it even when the test ends early.
    ossl::X509Ptr lentSign = counter.marked(cert), lentCrypt = counter.marked(cert);
    std::string text;
    KXFormatter::toKXSign(lentSign.get(), lentCrypt.get(), "d", "s", text);
    KXFormatter::toKXEnvelope(lentSign.get(), lentCrypt.get(), "d", "s", text);
    EXPECT_EQ(counter.frees.load(), 0);
    // These are the last references, so each reset must free its certificate exactly once.
    lentSign.reset();
    lentCrypt.reset();
    EXPECT_EQ(counter.frees.load(), 2);
}

// ------------------------------------------------- the format, seen from here

const char* const CRLF = "\r\n";

// One segment, as the format defines it: digit count, length, bytes.
std::string segment(const std::string& bytes) {
    // For "abc" the length text is "3", its digit count "01", and the segment "013abc".
    const std::string length = std::to_string(bytes.size());
    char count[8];
    std::snprintf(count, sizeof count, "%02zu", length.size());
    return count + length + bytes;
}

std::string segments(const Items& items) {
    std::string body;
    for (const std::string& item : items) body += segment(item);
    return body;
}

// Splits a well-formed body into `count` segments; what follows goes to `rest`.
Items split(const std::string& body, size_t count, std::string* rest = nullptr) {
    // Walks the body by its own prefixes. For "013abc010" the first step reads one digit and
    // length 3 and moves `pos` to 6; the second reads an empty segment. Malformed input makes
    // std::stoul or substr throw.
    Items items;
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t digits = std::stoul(body.substr(pos, 2));
        // A "00" prefix has no length digits, and std::stoul would throw on the empty string, so
        // it counts as length 0.
        const size_t length = digits ? std::stoul(body.substr(pos + 2, digits)) : 0;
        items.push_back(body.substr(pos + 2 + digits, length));
        pos += 2 + digits + length;
    }
    if (rest) *rest = body.substr(pos);
    return items;
}

// Standard base64 by OpenSSL's block encoder (no line breaks).
std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the zero byte that
    // EVP_EncodeBlock appends: 5 bytes need 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Drops the terminating zero, which the returned count does not include.
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    // The block decoder takes one unbroken run of characters, so the line ends go first.
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    // EVP_DecodeBlock counts three bytes for every four characters, padding included. "MDE="
    // reports 3, and the one "=" brings it down to the true 2.
    size_t padding = 0;
    for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// A text of the format: header lines, empty line, base64 in lines of `width`
// characters (0: one line), every line ended by `eol`.
std::string kxText(const std::string& body, size_t width = 76, const std::string& eol = CRLF,
                   const char* const header[3] = nullptr) {
    static const char* const standard[3] = {"MIME-Version: 1.4", "Content-Type: application/x-kxscef",
                                            "Content-Transfer-Encoding: base64"};
    // No header given means the standard one; the reader tests pass their own to vary the wording.
    if (!header) header = standard;
    std::string text;
    for (int i = 0; i < 3; ++i) text += std::string(header[i]) + eol;
    text += eol;
    const std::string b64 = base64(body);
    // Returns before the loop below, which would not advance with a width of 0.
    if (width == 0) return text + b64 + eol;
    for (size_t pos = 0; pos < b64.size(); pos += width) text += b64.substr(pos, width) + eol;
    // The loop writes nothing for an empty body, so this adds the one line end that the width 0
    // branch also writes.
    if (b64.empty()) text += eol;
    return text;
}

// What the writers must produce literally, unlike the header from kxText(), whose line ends and
// wording can vary.
const std::string HEADER_CRLF =
    "MIME-Version: 1.4\r\nContent-Type: application/x-kxscef\r\nContent-Transfer-Encoding: base64\r\n\r\n";

// The body of a written text, after checking the header and the line shape.
std::string bodyOf(const std::string& text) {
    // The checks are EXPECT and not ASSERT because the function returns a value, and ASSERT needs
    // a void one.
    EXPECT_EQ(text.compare(0, HEADER_CRLF.size(), HEADER_CRLF), 0);
    std::string b64 = text.substr(HEADER_CRLF.size());
    EXPECT_GE(b64.size(), 2u);
    EXPECT_EQ(b64.substr(b64.size() - 2), CRLF);
    // Goes from line to line; `next` is the position of the line end, and the 2 steps over CR LF.
    // The check above that the text ends in CR LF is what lets each search find one.
    for (size_t pos = 0, next; pos < b64.size(); pos = next + 2) {
        next = b64.find(CRLF, pos);
        // Every line but the last is 76 characters long.
        if (next + 2 < b64.size()) {
            EXPECT_EQ(next - pos, 76u) << "line at " << pos;
        }
    }
    return unbase64(b64);
}

std::string der(X509* cert) {
    // An absent certificate gives "", the same as the bytes of its empty segment, so the two
    // compare equal.
    if (!cert) return "";
    unsigned char* out = nullptr;
    // With a null `out`, i2d_X509 allocates the buffer itself, and the caller has to release it
    // with OPENSSL_free.
    const int length = i2d_X509(cert, &out);
    // i2d_X509 reports failure as a negative length, which would become a huge size in the cast.
    std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(std::max(length, 0)));
    OPENSSL_free(out);
    return bytes;
}

// What a reader gave back: data, signature, DER of signCert and of cryptCert.
Items contents(const KXContent& content) {
    // Turning certificates into DER lets one comparison cover all four parts, with "" for a null
    // certificate.
    return {content.data, content.signature, der(content.signCert.get()), der(content.cryptCert.get())};
}

std::string hex(const std::string& bytes) {
    std::string out;
    // Unsigned, because a negative char would be widened with its sign and 0x80 would print as
    // "ffffff80".
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// A random generator that fails its next `failures` draws (-1: every draw)
// and then works again, for one scope.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::atomic<int> randomFailures{0};
// Returns 0 for a failed draw, as OpenSSL expects. A positive counter is used up one draw at a
// time, a negative one is left alone and so fails for good.
int failingBytes(unsigned char* buffer, int size) {
    if (randomFailures.load() < 0) return 0;
    if (randomFailures.load() > 0) {
        --randomFailures;
        return 0;
    }
    // Once the failures are used up, OpenSSL's own method supplies real random bytes.
    return RAND_OpenSSL()->bytes(buffer, size);
}
// The same function fills both the slot for random and the one for pseudo-random bytes, so neither
// way of drawing avoids the failures.
const RAND_METHOD kFailingRandom = {nullptr, failingBytes, nullptr, nullptr, failingBytes, nullptr};
class FailingRandom {
public:
    // Replaces the generator of the whole process. The count is set first, so the method never
    // runs with a count left from an earlier scope.
    explicit FailingRandom(int failures) {
        randomFailures = failures;
        RAND_set_rand_method(&kFailingRandom);
    }
    // Puts OpenSSL's method back also when a test leaves the scope early; otherwise later tests
    // would draw from the failing one.
    ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }
};
#pragma GCC diagnostic pop

// The certificates are made once for the suite and shared, so tests must not change them. The
// temporary directory belongs to each single test.
class KXFormats : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TestCert(testpki::makeCa("KX Root"));
        sender = new TestCert(testpki::makeLeaf("KX 寄件者", *root));
        // One order serves three certificates in turn: whatever is not set again, such as issuer
        // and key usage, carries over to the next.
        testpki::CertOrder certSpec;
        certSpec.subject = {{"C", "TW"}, {"CN", "KX receiver"}};
        certSpec.issuer = root;
        certSpec.keyUsage = {"keyEncipherment", "dataEncipherment"};
        receiver = new TestCert(testpki::makeCert(certSpec));
        certSpec.subject = {{"CN", "KX stranger"}};
        // A key of its own, so that the stranger cannot open what was enciphered for the receiver.
        // release() hands ownership to the raw pointer, which is why it is freed below.
        certSpec.key = testpki::freshRsaKey().release();
        stranger = new TestCert(testpki::makeCert(certSpec));
        EVP_PKEY_free(certSpec.key);
        // The order is used again for the EC certificate and must not carry the freed key into it.
        certSpec.key = nullptr;
        certSpec.subject = {{"CN", "KX EC receiver"}};
        certSpec.keyType = testpki::KeyType::EC;
        ecReceiver = new TestCert(testpki::makeCert(certSpec));
        // Far larger than any fixed working buffer a writer might have kept
        // (120 000 bytes of an unknown extension).
        testpki::CertOrder bigSpec;
        bigSpec.subject = {{"CN", "KX big certificate"}};
        bigSpec.issuer = root;
        std::string value(120000, 'x');
        // The five bytes are the DER head of an OCTET STRING: tag 04, then 83 for a length of
        // three bytes, then 01 d4 c0, which is 65536 + 54464 = 120000. They must change together
        // with the size of `value`.
        bigSpec.extensions = {
            {"1.3.6.1.4.1.55555.1", "", std::string("\x04\x83\x01\xd4\xc0", 5) + value, false}};
        big = new TestCert(testpki::makeCert(bigSpec));
    }
    static void TearDownTestSuite() {
        // Goes through the addresses of the pointers, so that each can be set to null after its
        // delete.
        for (TestCert** cert : {&root, &sender, &receiver, &stranger, &ecReceiver, &big}) {
            delete *cert;
            *cert = nullptr;
        }
    }
    // Tests look for messages in the error list, so it must not hold any from an earlier test.
    void SetUp() override { clearErrors(); }

    // Returns the path, so that a call can stand right inside a command line.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        testpki::writeFile(path, bytes);
        return path;
    }
    // Runs an openssl command; the test fails when it does.
    void openssl(const std::string& arguments) {
        // ASSERT leaves only this helper: the test is marked as failed but goes on with its next
        // statement.
        ASSERT_EQ(zavtest::run("openssl " + arguments + " 2>" + dir.file("openssl.err")), 0)
            << arguments << "\n"
            << testpki::readFile(dir.file("openssl.err"));
    }

    static std::string envelope(X509* signCert, X509* cryptCert, const std::string& data,
                                const std::string& sig) {
        std::string text;
        KXFormatter::toKXEnvelope(signCert, cryptCert, data, sig, text);
        return text;
    }

    static TestCert* root;
    static TestCert* sender;
    static TestCert* receiver;
    static TestCert* stranger;
    static TestCert* ecReceiver;
    static TestCert* big;
    testpki::TempDir dir;
};

TestCert* KXFormats::root = nullptr;
TestCert* KXFormats::sender = nullptr;
TestCert* KXFormats::receiver = nullptr;
TestCert* KXFormats::stranger = nullptr;
TestCert* KXFormats::ecReceiver = nullptr;
TestCert* KXFormats::big = nullptr;

// ---------------------------------------------------------------- signed-data

TEST_F(KXFormats, SignedDataTextIsByteExact) {
    // The signature covers the byte values 0 to 63, among them zero, CR and LF, so text handling
    // of binary data would show. The body has 6 + 4 + 64 + 3 + 3 = 80 bytes, thus 108 characters:
    // one line of 76 and one of 32.
    std::string signature;
    for (int i = 0; i < 64; ++i) signature.push_back(static_cast<char>(i));
    // The base64 lines of the body "013abc" "0264" <bytes 0..63> "010" "010".
    const std::string expected =
        HEADER_CRLF +
        "MDEzYWJjMDI2NAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0u\r\n"
        "LzAxMjM0NTY3ODk6Ozw9Pj8wMTAwMTA=\r\n";
    // The text is appended to what the caller's string already holds.
    std::string out = "kept:";
    // Comparing addresses shows that the returned reference is the caller's own string.
    EXPECT_EQ(&KXFormatter::toKXSign(nullptr, nullptr, "abc", signature, out), &out);
    EXPECT_EQ(out, "kept:" + expected);

    // Empty data and signature: "010010" and two absent certificates.
    out.clear();
    KXFormatter::toKXSign(nullptr, nullptr, "", "", out);
    // Four empty segments make 12 bytes, which encode to 16 characters without padding.
    EXPECT_EQ(out, HEADER_CRLF + "MDEwMDEwMDEwMDEw\r\n");
}

TEST_F(KXFormats, SignedDataCarriesBothCertificatesAsTheCommandLineEncodesThem) {
    // The certificates' DER as openssl writes it, the body as openssl decodes it.
    openssl("x509 -in " + file("sender.pem", sender->certPem()) + " -outform DER -out " +
            dir.file("sender.der"));
    openssl("x509 -in " + file("receiver.pem", receiver->certPem()) + " -outform DER -out " +
            dir.file("receiver.der"));
    const std::string data = "第一行\r\n\x00\xff binary", sig = "signature bytes";
    std::string text;
    KXFormatter::toKXSign(sender->x509(), receiver->x509(), data, sig, text);

    // The header is cut off because the openssl command decodes base64 alone.
    openssl("base64 -d -in " + file("text.b64", text.substr(HEADER_CRLF.size())) + " -out " +
            dir.file("body"));
    // Expected bytes come from the certificates as openssl wrote them, so an encoding error shared
    // by the writer and der() could not hide.
    const std::string expectedBody = segments(
        {data, sig, testpki::readFile(dir.file("sender.der")), testpki::readFile(dir.file("receiver.der"))});
    EXPECT_EQ(testpki::readFile(dir.file("body")), expectedBody);
    EXPECT_EQ(bodyOf(text), expectedBody);

    EXPECT_EQ(contents(KXFormatter::readSigned(text)), (Items{data, sig, sender->der(), receiver->der()}));
}

TEST_F(KXFormats, EverySegmentLengthGetsItsPrefix) {
    // Lengths on both sides of a change in digit count. Length 9 also makes the envelope's inner
    // block 2 * (3 + 9) = 24 bytes, an exact multiple of 8.
    const std::pair<size_t, const char*> cases[] = {
        {0, "010"}, {7, "017"}, {9, "019"}, {10, "0210"}, {100, "03100"}, {128, "03128"}, {1024, "041024"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string data(c.first, 'd');
        std::string text;
        KXFormatter::toKXSign(nullptr, nullptr, data, data, text);
        // Absent certificates still take a segment each, hence the "010010" at the end.
        EXPECT_EQ(bodyOf(text), c.second + data + c.second + data + "010010");

        // The envelope's enciphered inner block is the same two segments,
        // padded up to the next multiple of 8 (a whole block when it is one).
        const size_t inner = 2 * (std::strlen(c.second) + c.first);
        const Items items = split(bodyOf(envelope(sender->x509(), receiver->x509(), data, data)), 5);
        // The integer division adds one block in any case: 20 bytes become 24, and 24 become 32.
        EXPECT_EQ(items[0].size(), (inner / 8 + 1) * 8);
    }
    // "010010" gives one block, 16 bytes of inner block give three.
    EXPECT_EQ(split(bodyOf(envelope(nullptr, receiver->x509(), "", "")), 5)[0].size(), 8u);
    EXPECT_EQ(split(bodyOf(envelope(nullptr, receiver->x509(), "12345", "abcde")), 5)[0].size(), 24u);
}

TEST_F(KXFormats, CertificatesOfAnySizeAreWrittenWhole) {
    // Keeps the test meaningful: should the certificate shrink below this size, the cases after it
    // would no longer prove what they are for.
    ASSERT_GT(big->der().size(), 102400u);
    std::string text;
    KXFormatter::toKXSign(big->x509(), big->x509(), "data", "sig", text);
    EXPECT_EQ(contents(KXFormatter::readSigned(text)), (Items{"data", "sig", big->der(), big->der()}));

    const KXContent opened =
        KXFormatter::openEnvelope(envelope(big->x509(), receiver->x509(), "data", "sig"), receiver->pkey());
    EXPECT_EQ(contents(opened), (Items{"data", "sig", big->der(), receiver->der()}));
}

// ------------------------------------------------------------------- envelope

TEST_F(KXFormats, EnvelopeOpensWithTheOpensslCommandLine) {
    // The explicit length keeps the zero byte and what follows it, which a construction from a
    // plain C string would cut off.
    const std::string data("封套 data\r\n\x00\x01", 16), sig(256, '\x5a');
    const std::string text = envelope(sender->x509(), receiver->x509(), data, sig);

    openssl("base64 -d -in " + file("text.b64", text.substr(HEADER_CRLF.size())) + " -out " +
            dir.file("body"));
    std::string rest;
    // An envelope has five segments in this order: enciphered content, enciphered content key,
    // enciphered IV, sender's certificate, receiver's certificate.
    const Items items = split(testpki::readFile(dir.file("body")), 5, &rest);
    EXPECT_EQ(rest, "");
    const std::string keyPem = file("receiver.key", receiver->keyPem());
    // Key and IV are enciphered separately, both with RSA and PKCS#1 padding under the receiver's
    // public key.
    openssl("pkeyutl -decrypt -inkey " + keyPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
            file("key.enc", items[1]) + " -out " + dir.file("key"));
    openssl("pkeyutl -decrypt -inkey " + keyPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
            file("iv.enc", items[2]) + " -out " + dir.file("iv"));
    const std::string key = testpki::readFile(dir.file("key"));
    // Triple DES with three keys takes 24 bytes. This must hold before the key goes to the enc
    // command below.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(testpki::readFile(dir.file("iv")), "cab wolf");
    openssl("enc -d -des-ede3-cbc -K " + hex(key) + " -iv " + hex("cab wolf") + " -in " +
            file("content.enc", items[0]) + " -out " + dir.file("inner"));
    // openssl has removed the block padding, so exactly the two segments remain, data before
    // signature.
    EXPECT_EQ(testpki::readFile(dir.file("inner")), segment(data) + segment(sig));
    EXPECT_EQ(items[3], sender->der());
    EXPECT_EQ(items[4], receiver->der());
    EXPECT_EQ(std::string(KXFormatter::ENVELOPE_IV), "cab wolf");
}

// An envelope put together by the openssl command line.
struct CliEnvelope {
    std::string inner;  // the block to encipher
    int keySize = 24;   // content key bytes
    // Part of the enciphered content and also written as the third segment, so both stay in step
    // when a case changes it.
    std::string iv = "cab wolf";
    // False writes an empty fourth segment; the segment itself cannot be left out, because the
    // reader expects five.
    bool withSender = true;
};

// Checks the reader against input that none of the writer's code produced. Each case builds
// content, key and IV with openssl, joins them with the certificates, and compares the outcome.
TEST_F(KXFormats, EnvelopeBuiltByTheCommandLineOpens) {
    const std::string data = "來自命令列 CLI data", sig = "cli signature";
    const std::string good = segment(data) + segment(sig);
    // The outcomes separate two stages: EM0076 when key or content cannot be deciphered, EM0010
    // when deciphering worked but the inner block does not parse.
    const struct {
        const char* name;
        CliEnvelope envelope;
        const char* outcome;  // "open", "unreadable" or an error code
    } cases[] = {
        {"standard", {good}, "open"},
        {"no sender certificate", {good, 24, "cab wolf", false}, "open"},
        {"bytes after the inner segments", {good + "trailing"}, "open"},
        {"inner block cut inside the signature", {good.substr(0, good.size() - 3)}, "unreadable"},
        {"inner block with a 00 prefix", {"00" + segment(sig)}, "unreadable"},
        {"content key of 16 bytes", {good, 16}, "EM0076"},
        // CBC with another IV garbles only the first block: the padding still
        // checks, the inner block no longer reads.
        {"other IV", {good, 24, "wolf cab"}, "unreadable"},
    };
    const std::string certPem = file("receiver.pem", receiver->certPem());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        // For the 16-byte case the enc command fills the short key up with zero bytes, so a
        // content block still comes out; the key segment carries just the 16 bytes.
        openssl("rand -out " + dir.file("key") + " " + std::to_string(c.envelope.keySize));
        const std::string key = testpki::readFile(dir.file("key"));
        openssl("enc -des-ede3-cbc -K " + hex(key) + " -iv " + hex(c.envelope.iv) + " -in " +
                file("inner", c.envelope.inner) + " -out " + dir.file("content"));
        openssl("pkeyutl -encrypt -certin -inkey " + certPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                dir.file("key") + " -out " + dir.file("key.enc"));
        // No padding mode is given here because PKCS#1 is what pkeyutl uses for RSA by default.
        openssl("pkeyutl -encrypt -certin -inkey " + certPem + " -in " + file("iv", c.envelope.iv) +
                " -out " + dir.file("iv.enc"));
        const std::string body =
            segments({testpki::readFile(dir.file("content")), testpki::readFile(dir.file("key.enc")),
                      testpki::readFile(dir.file("iv.enc")), c.envelope.withSender ? sender->der() : "",
                      receiver->der()});
        // openssl's own base64: 64-character lines ended by LF, and LF header lines.
        openssl("base64 -e -in " + file("body", body) + " -out " + dir.file("body.b64"));
        const std::string text =
            "MIME-Version: 1.4\nContent-Type: application/x-kxscef\n"
            "Content-Transfer-Encoding: base64\n\n" +
            testpki::readFile(dir.file("body.b64"));

        // Stays empty when openEnvelope throws, so the error cases can check that no content came
        // back.
        std::optional<KXContent> opened;
        const std::string code =
            thrownCode([&] { opened = KXFormatter::openEnvelope(text, receiver->pkey()); });
        if (std::string(c.outcome) == "open") {
            EXPECT_EQ(code, "");
            ASSERT_TRUE(opened);
            EXPECT_EQ(contents(*opened),
                      (Items{data, sig, c.envelope.withSender ? sender->der() : "", receiver->der()}));
        } else if (std::string(c.outcome) == "unreadable") {
            EXPECT_EQ(code, "EM0010");
            EXPECT_FALSE(opened);
            EXPECT_TRUE(zavtest::errorListHas("簽章格式解析錯誤"));
        } else {
            EXPECT_EQ(code, c.outcome);
            EXPECT_TRUE(zavtest::errorListHas("解密失敗"));
        }
    }
}

TEST_F(KXFormats, EveryEnvelopeHasItsOwnKeyUnderTheSameIv) {
    const std::string first = envelope(sender->x509(), receiver->x509(), "same", "same");
    const std::string second = envelope(sender->x509(), receiver->x509(), "same", "same");
    const Items a = split(bodyOf(first), 5), b = split(bodyOf(second), 5);
    // Data, signature and IV are equal, so the contents can differ only because the content keys
    // do.
    EXPECT_NE(a[0], b[0]);
    // Weaker evidence: the random PKCS#1 padding makes two encipherments differ even for the same
    // key.
    EXPECT_NE(a[1], b[1]);
    std::string ivA, ivB;
    SoftwareKeyOps::decryptRSA(a[2], ivA, receiver->pkey());
    SoftwareKeyOps::decryptRSA(b[2], ivB, receiver->pkey());
    EXPECT_EQ(ivA, KXFormatter::ENVELOPE_IV);
    EXPECT_EQ(ivB, KXFormatter::ENVELOPE_IV);
    // The reader takes the IV from the format, not from the third segment.
    Items replaced = a;
    // The certificates and the first two segments stay intact, so the envelope opens only if the
    // reader leaves the third one undeciphered.
    replaced[2] = "any other bytes";
    const KXContent opened = KXFormatter::openEnvelope(kxText(segments(replaced)), receiver->pkey());
    EXPECT_EQ(contents(opened), (Items{"same", "same", sender->der(), receiver->der()}));
}

TEST_F(KXFormats, EnvelopesThatDoNotOpenRaiseEM0076) {
    const std::string text = envelope(sender->x509(), receiver->x509(), "secret data", "sig");
    const Items items = split(bodyOf(text), 5);
    Items damaged = items;
    // The last byte of the block before the last is XORed into the padding
    // byte: 0x10 makes it larger than a block, so the padding never checks.
    // (Damaging the last block itself left valid padding by chance, 1 in 256.)
    ASSERT_GE(damaged[0].size(), 16u);
    // The inner block has 15 + 6 = 21 bytes and is padded with three bytes of 3 to 24. Index 24 -
    // 9 = 15 ends the second block; in CBC its change turns the final 3 into 0x13, which is 19 and
    // beyond the block size of 8.
    damaged[0][damaged[0].size() - 9] ^= 0x10;
    Items emptyContent = items;
    // Even empty plaintext gives a whole block of padding, so a content segment of no bytes cannot
    // be a valid ciphertext.
    emptyContent[0].clear();
    // Wrong key, missing key, wrong kind of key and damaged content all have to end in the same
    // error code and message.
    const struct {
        const char* name;
        std::string text;
        EVP_PKEY* key;
    } cases[] = {
        {"another receiver's key", text, stranger->pkey()},
        {"no key", text, nullptr},
        {"EC key", text, ecReceiver->pkey()},
        {"damaged padding", kxText(segments(damaged)), receiver->pkey()},
        {"empty content", kxText(segments(emptyContent)), receiver->pkey()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        std::optional<KXContent> opened;
        EXPECT_EQ(thrownCode([&] { opened = KXFormatter::openEnvelope(c.text, c.key); }), "EM0076");
        EXPECT_FALSE(opened);
        EXPECT_TRUE(zavtest::errorListHas("解密失敗"));
    }
    // The failed OpenSSL calls must not leave entries in the thread's error queue, where later
    // code would take them for its own.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A writer that fails at any step must raise the error before it touches the output, so the
// caller's string keeps its old text.
TEST_F(KXFormats, EnvelopeWriterFailuresRaiseEM0088AndWriteNothing) {
    const struct {
        const char* name;
        X509* receiver;
        // Passed to FailingRandom: -1 fails every draw, 1 only the first, and 0 leaves the normal
        // generator in place.
        int randomFailures;
    } cases[] = {
        {"random generator fails", receiver->x509(), -1},
        // Only the content key's draw fails; the RSA padding would still get its bytes.
        {"first random draw fails", receiver->x509(), 1},
        {"no receiver", nullptr, 0},
        {"receiver key is not RSA", ecReceiver->x509(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        std::string out = "kept";
        {
            // The optional replaces the generator only for cases that ask for it, and the inner
            // scope restores it before the next case begins.
            std::optional<FailingRandom> failing;
            if (c.randomFailures) failing.emplace(c.randomFailures);
            EXPECT_EQ(
                thrownCode([&] { KXFormatter::toKXEnvelope(sender->x509(), c.receiver, "d", "s", out); }),
                "EM0088");
        }
        // Neither a header nor part of a body may have been appended when the failure was raised.
        EXPECT_EQ(out, "kept");
        EXPECT_TRUE(zavtest::errorListHas("產生數位信封失敗"));
    }
    // The generator is back: envelopes are written again.
    std::string out;
    KXFormatter::toKXEnvelope(sender->x509(), receiver->x509(), "d", "s", out);
    // Reading the text back shows that the generator works again and that the earlier failures
    // left nothing behind.
    EXPECT_EQ(KXFormatter::openEnvelope(out, receiver->pkey()).data, "d");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ------------------------------------------------------------ reader edge cases

enum class Kind { SignedData, Envelope };

// A text made from the segments of a good text.
using Maker = std::function<std::string(const Items& segments)>;

// Writes item `index` after the given prefix in place of its true one and keeps its bytes. For
// {"a", "bc"}, index 1 and prefix "099" the body is "011a099bc".
std::string withPrefix(const Items& items, size_t index, const std::string& prefix) {
    std::string body;
    for (size_t i = 0; i < items.size(); ++i) body += i == index ? prefix + items[i] : segment(items[i]);
    return body;
}

// Each case turns the segments of a good text into a new text, once for the signed-data reader
// with four segments and once for the envelope reader with five, and states what either must give
// back.
TEST_F(KXFormats, ReadersTakeEveryWellFormedShapeAndRefuseTheRest) {
    const std::string data = "edge data 邊界", sig = "SIG";
    std::string signedText;
    KXFormatter::toKXSign(sender->x509(), receiver->x509(), data, sig, signedText);
    const std::string envelopeText = envelope(sender->x509(), receiver->x509(), data, sig);
    // Taken from written texts, so each maker begins with segments known to be good and changes
    // one thing only.
    const Items signedItems = split(bodyOf(signedText), 4);
    const Items envelopeItems = split(bodyOf(envelopeText), 5);
    const Items good = {data, sig, sender->der(), receiver->der()};
    Items noCryptCert = good;
    // An empty string stands for the null certificate that the reader gives for an empty segment.
    noCryptCert[3].clear();

    struct Case {
        std::string name;
        Maker make;
        std::optional<Items> signedData;  // what the signed-data reader gives back (none: "EM0010")
        bool envelopeOpens;               // the envelope reader gives back `good`
    };
    std::vector<Case> cases = {
        {"as written", [](const Items& s) { return kxText(segments(s)); }, good, true},
        {"64-character LF lines", [](const Items& s) { return kxText(segments(s), 64, "\n"); }, good, true},
        {"4-character CR LF lines", [](const Items& s) { return kxText(segments(s), 4); }, good, true},
        {"one line", [](const Items& s) { return kxText(segments(s), 0); }, good, true},
        {"CR only", [](const Items& s) { return kxText(segments(s), 76, "\r"); }, good, true},
        {"blank lines and CR LF runs between the header lines",
         [](const Items& s) { return kxText(segments(s), 76, "\r\n\r\n\n"); }, good, true},
        {"other header wording of the same lengths",
         [](const Items& s) {
             // The reader accepts these, so it does not compare the header's words; the lengths
             // stay equal to keep that the only difference.
             static const char* const other[3] = {"MIME-Version: 2.0", "Content-Type: application/x-kxsXYZ",
                                                  "Content-Transfer-Encoding: BASE64"};
             return kxText(segments(s), 76, CRLF, other);
         },
         good, true},
        {"extra bytes after the last segment",
         [](const Items& s) { return kxText(segments(s) + "0999junk"); }, good, true},
        {"empty text", [](const Items&) { return std::string(); }, std::nullopt, false},
        {"text ends inside the header", [](const Items& s) { return kxText(segments(s)).substr(0, 40); },
         std::nullopt, false},
        {"header only", [](const Items&) { return HEADER_CRLF; }, std::nullopt, false},
        {"00 for the last segment",
         [](const Items& s) {
             // The item is emptied first, so that the "00" prefix is followed by no bytes. Signed
             // data then reads with no second certificate, while an envelope with this ending is
             // refused.
             Items cut = s;
             cut.back().clear();
             return kxText(withPrefix(cut, cut.size() - 1, "00"));
         },
         noCryptCert, false},
        {"16-digit length with leading zeros",
         [](const Items& s) {
             char prefix[32];
             // Sixteen is the largest digit count accepted. For "SIG" the prefix is "16" followed
             // by fifteen zeros and a 3, 18 characters in all.
             std::snprintf(prefix, sizeof prefix, "16%016zu", s[1].size());
             return kxText(withPrefix(s, 1, prefix));
         },
         good, true},
        {"length beyond 32 bits that wraps to the true one (10 digits)",
         [](const Items& s) {
             // For "SIG" the length is 3 + 4294967296 = 4294967299. Kept in 32 bits it would be 3
             // again and the text would read as good, so the reader must notice the excess.
             return kxText(withPrefix(s, 1, "10" + std::to_string(s[1].size() + 4294967296ull)));
         },
         std::nullopt, false},
        {"length beyond 32 bits that wraps to the true one (16 digits)",
         [](const Items& s) {
             // The same trap at full width: 232831 is the smallest factor that gives 16 digits,
             // and for "SIG" the length is 1000001530494979, which is again 3 in its low 32 bits.
             return kxText(withPrefix(s, 1, "16" + std::to_string(s[1].size() + 232831ull * 4294967296ull)));
         },
         std::nullopt, false},
        {"largest 16-digit length",
         [](const Items& s) { return kxText(withPrefix(s, 1, "169999999999999999")); }, std::nullopt, false},
        {"length 2^31", [](const Items& s) { return kxText(withPrefix(s, 1, "102147483648")); }, std::nullopt,
         false},
        {"non-digit in the length", [](const Items& s) { return kxText(withPrefix(s, 0, "021x")); },
         std::nullopt, false},
    };
    // "17" and "99" lie above the limit of 16 digits. The others are not two digits, though a
    // lenient number parser would take "-1" or " 2".
    for (const char* pair : {"17", "99", "1a", "a1", "-1", " 2", "\x01\x02"}) {
        cases.push_back({std::string("digit pair ") + pair,
                         [pair](const Items& s) {
                             std::string body = segments(s);
                             // Overwrites only the digit count of the first segment; all that
                             // follows stays as written.
                             body.replace(0, 2, pair);
                             return kxText(body);
                         },
                         std::nullopt, false});
    }
    // Cut inside each segment: in its digit pair, in its length digits, in its bytes.
    for (size_t index = 0; index < 5; ++index) {
        for (const char* where : {"digit pair", "length", "bytes"}) {
            cases.push_back({"cut in the " + std::string(where) + " of segment " + std::to_string(index + 1),
                             [index, where](const Items& s) {
                                 // Signed data has no fifth segment. The empty text returned
                                 // instead is refused as well, so the case's expectation holds for
                                 // both readers.
                                 if (index >= s.size()) return std::string();
                                 std::string body;
                                 for (size_t i = 0; i < index; ++i) body += segment(s[i]);
                                 const std::string own = segment(s[index]);
                                 // What remains of the segment without its bytes and the
                                 // two-character digit count: the number of length digits.
                                 const size_t digits = own.size() - s[index].size() - 2;
                                 const std::string w = where;
                                 // The length case keeps the digit pair and half of the digits:
                                 // one digit of three, or none when there is only one. The bytes
                                 // case drops just the last byte, the smallest possible cut.
                                 const size_t keep = w == "digit pair" ? 1
                                                     : w == "length"   ? 2 + digits / 2
                                                                       : own.size() - 1;
                                 return kxText(body + own.substr(0, keep));
                             },
                             std::nullopt, false});
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearErrors();
        std::optional<KXContent> read;
        // The expected code follows from the case: no expected contents means EM0010, otherwise
        // nothing may be thrown.
        EXPECT_EQ(thrownCode([&] { read = KXFormatter::readSigned(c.make(signedItems)); }),
                  c.signedData ? "" : "EM0010");
        EXPECT_EQ(read.has_value(), c.signedData.has_value());
        if (read && c.signedData) {
            EXPECT_EQ(contents(*read), *c.signedData);
        }
        // The message must appear exactly when reading fails, so a successful read may not report
        // an error either.
        EXPECT_EQ(zavtest::errorListHas("簽章格式解析錯誤"), !c.signedData);

        // Cleared again, because the signed-data reader may just have left the message that is
        // checked for the envelope.
        clearErrors();
        std::optional<KXContent> opened;
        EXPECT_EQ(
            thrownCode([&] { opened = KXFormatter::openEnvelope(c.make(envelopeItems), receiver->pkey()); }),
            c.envelopeOpens ? "" : "EM0010");
        EXPECT_EQ(opened.has_value(), c.envelopeOpens);
        if (opened && c.envelopeOpens) {
            // Opening gives the same four parts as signed data: key and IV segments serve only to
            // decipher.
            EXPECT_EQ(contents(*opened), good);
        }
        EXPECT_EQ(zavtest::errorListHas("簽章格式解析錯誤"), !c.envelopeOpens);
    }
}

// A certificate segment that does not parse is no format error: the reader gives null for it and
// still returns data and signature.
TEST_F(KXFormats, UnreadableCertificateSegmentsGiveNullCertificates) {
    const Items signedItems = {"data", "sig", "not a certificate", ""};
    const KXContent read = KXFormatter::readSigned(kxText(segments(signedItems)));
    EXPECT_EQ(read.signCert, nullptr);
    EXPECT_EQ(read.cryptCert, nullptr);
    EXPECT_EQ(read.data, "data");

    // A null sender is allowed when writing and leaves an empty fourth segment.
    Items envelopeItems = split(bodyOf(envelope(nullptr, receiver->x509(), "data", "sig")), 5);
    EXPECT_EQ(envelopeItems[3], "");
    // The first 100 bytes are the start of genuine DER, so parsing begins well and then runs out
    // of input.
    envelopeItems[4] = sender->der().substr(0, 100);
    const KXContent opened = KXFormatter::openEnvelope(kxText(segments(envelopeItems)), receiver->pkey());
    EXPECT_EQ(contents(opened), (Items{"data", "sig", "", ""}));
    // The failed certificate parsing must have cleared its entries from OpenSSL's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
