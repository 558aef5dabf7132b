// Software key operations, judged by the openssl command line and by known
// digest vectors rather than by the code under test itself.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

// pem.h first: cms.h declares its PEM functions only after it.
// clang-format off
#include <openssl/pem.h>
// clang-format on
#include <openssl/cms.h>
#include <openssl/err.h>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "base/fixtures/TestSupport.h"
#include "formats/SoftwareKeyOps.h"
#include "formats/XmlSignature.h"
#include "pki/fixtures/TestPki.h"

using testpki::CertOrder;
using testpki::TestCert;

namespace {

// Checks SoftwareKeyOps against the openssl program, published digest vectors and OpenSSL's own
// CMS reader, so that an error shared by its writing and reading sides still shows. Certificates
// with different signature digests are made once for the suite, because that digest decides which
// hash sign, verify and digestWithX509 use. Data, keys and signatures reach the command line as
// files in a directory that belongs to one test. Output parameters are often given a prefix first,
// which shows that results are appended and that failures leave the text alone. The CMS tests sign
// with p7Sign, read back with p7Verify and tell apart the codes for unreadable and for unverified
// signatures.
std::string hex(const std::string& bytes) {
    std::string out;
    TextCodec::binToHex(bytes, out);
    std::string lower;
    // The expected digests are written in lower case. The cast matters because tolower is
    // undefined for negative char values.
    for (char c : out) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower;
}

class KeyOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TestCert(testpki::makeCa("KeyOps Root"));
        // The lambda captures nothing: root is a static member, but it must have been made before
        // the first call, since it issues these certificates.
        auto leaf = [](const char* cn, const char* digest, testpki::KeyType type) {
            CertOrder certSpec;
            certSpec.subject = {{"C", "TW"}, {"CN", cn}};
            certSpec.issuer = root;
            // This is the digest the certificate itself is signed with, which later selects the
            // hash of the key operations.
            certSpec.digest = digest;
            certSpec.keyType = type;
            certSpec.keyUsage = {"digitalSignature", "nonRepudiation"};
            return new TestCert(testpki::makeCert(certSpec));
        };
        sha256 = leaf("sha256 signer", "sha256", testpki::KeyType::RSA);
        sha512 = leaf("sha512 signer", "sha512", testpki::KeyType::RSA);
        ec = leaf("ec signer", "sha256", testpki::KeyType::EC);
        CertOrder other;
        other.subject = {{"CN", "other"}};
        // The stranger needs a key that differs from the other signers' keys, as tests count on
        // its signatures and decryptions failing. After release this function owns the raw key and
        // must free it once the certificate is made.
        other.key = testpki::freshRsaKey().release();
        stranger = new TestCert(testpki::makeCert(other));
        EVP_PKEY_free(other.key);
    }
    static void TearDownTestSuite() {
        // Works on the addresses, so that the static members are nulled and not just copies of
        // them.
        for (TestCert** cert : {&root, &sha256, &sha512, &ec, &stranger}) {
            delete *cert;
            *cert = nullptr;
        }
    }
    // Lines left by an earlier test would otherwise satisfy errorListHas.
    void SetUp() override { zavtest::clearErrors(); }

    // Returns the path, ready to be put into a command line. Loops reuse names such as "sig", so
    // the file holds the bytes of the current case.
    std::string writeTemp(const std::string& name, const std::string& bytes) {
        std::string path = dir.file(name);
        testpki::writeFile(path, bytes);
        return path;
    }

    static TestCert* root;
    static TestCert* sha256;
    // An RSA certificate signed with SHA-512, for which the key operations fall back to SHA-1.
    static TestCert* sha512;
    static TestCert* ec;
    static TestCert* stranger;
    testpki::TempDir dir;
};

TestCert* KeyOps::root = nullptr;
TestCert* KeyOps::sha256 = nullptr;
TestCert* KeyOps::sha512 = nullptr;
TestCert* KeyOps::ec = nullptr;
TestCert* KeyOps::stranger = nullptr;

// ---------------------------------------------------------------- hash choice

TEST_F(KeyOps, HashFollowsTheCertificateSignatureAlgorithm) {
    // A SHA-256 signature on the certificate gives SHA256, whatever the key type. The other
    // digests tried here, sha1, sha384, sha512 and md5, end at SHA1, so a stronger certificate
    // digest does not mean a stronger hash.
    struct Case {
        testpki::KeyType type;
        const char* certDigest;
        const char* hash;
    } cases[] = {
        {testpki::KeyType::RSA, "sha256", "SHA256"}, {testpki::KeyType::RSA, "sha1", "SHA1"},
        {testpki::KeyType::RSA, "sha384", "SHA1"},   {testpki::KeyType::RSA, "sha512", "SHA1"},
        {testpki::KeyType::RSA, "md5", "SHA1"},      {testpki::KeyType::EC, "sha256", "SHA256"},
        {testpki::KeyType::EC, "sha384", "SHA1"},    {testpki::KeyType::DSA, "sha256", "SHA256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certDigest);
        CertOrder certSpec;
        certSpec.keyType = c.type;
        certSpec.digest = c.certDigest;
        TestCert cert;
        try {
            cert = testpki::makeCert(certSpec);
        } catch (const std::exception& e) {
            // An OpenSSL build may refuse MD5 signatures; the rest still counts.
            continue;
        }
        // The number passed is that of the combined signature algorithm, such as SHA-256 with RSA,
        // and not that of a bare digest.
        const std::string name = SoftwareKeyOps::getHashAlgoName(X509_get_signature_nid(cert.x509()));
        EXPECT_EQ(name, c.hash);
        // The XML signatures pick their digest method by this name.
        EXPECT_EQ(XmlSignature::hashMethods().count(name), 1u);
    }
    // Numbers that are digests rather than signature algorithms.
    EXPECT_EQ(SoftwareKeyOps::getHashAlgoName(5), "MD5");
    EXPECT_EQ(SoftwareKeyOps::getHashAlgoName(64), "SHA256");
    EXPECT_EQ(SoftwareKeyOps::getHashAlgoName(66), "SHA512");
    // Zero is OpenSSL's NID_undef, so an undefined algorithm gets the same SHA1 as the sha384 and
    // sha512 certificates.
    EXPECT_EQ(SoftwareKeyOps::getHashAlgoName(0), "SHA1");
}

// --------------------------------------------------------------------- digest

TEST_F(KeyOps, DigestMatchesKnownVectorsAndAppends) {
    // Names are accepted in upper and lower case, and empty data has a digest like any other
    // input.
    struct Case {
        const char* name;
        std::string data;
        const char* expected;
    } cases[] = {
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "prefix";
        int length = SoftwareKeyOps::digest(c.data, out, c.name);
        ASSERT_GT(length, 0);
        // The return value counts the digest alone, without what was in the string before: for
        // SHA-256 it is 32, and the string grows from 6 to 38 bytes.
        EXPECT_EQ(out.size(), 6u + static_cast<size_t>(length));
        EXPECT_EQ(out.substr(0, 6), "prefix");
        EXPECT_EQ(hex(out.substr(6)), c.expected);
    }
    // An unknown name is reported by 0 and not by an exception, and the output must stay as it
    // was. The empty name counts as unknown and selects no default.
    for (const char* unknown : {"", "sha257", "RSA-NOPE"}) {
        std::string out = "keep";
        EXPECT_EQ(SoftwareKeyOps::digest("abc", out, unknown), 0) << unknown;
        EXPECT_EQ(out, "keep");
    }
}

TEST_F(KeyOps, DigestWithX509UsesTheGivenOrOwnCertificate) {
    SoftwareKeyOps own(sha512->x509(), "ZIZU12");
    std::string bySha512Cert, bySha256Cert, sha1, sha256Digest;
    SoftwareKeyOps::digest("data", sha1, "sha1");
    SoftwareKeyOps::digest("data", sha256Digest, "sha256");
    // With a null certificate the object's own one decides: signed with SHA-512, it leads to SHA-1
    // and thus 20 bytes.
    EXPECT_EQ(own.digestWithX509("data", bySha512Cert, nullptr), 20);
    EXPECT_EQ(bySha512Cert, sha1);
    // A certificate passed in takes precedence over the object's own, so the same object now gives
    // the 32 bytes of SHA-256.
    EXPECT_EQ(own.digestWithX509("data", bySha256Cert, sha256->x509()), 32);
    EXPECT_EQ(bySha256Cert, sha256Digest);
}

// ----------------------------------------------------------- sign and verify

TEST_F(KeyOps, SignaturesVerifyWithTheCommandLineUnderTheChosenHash) {
    struct Case {
        TestCert* cert;
        const char* hash;       // what the signature must verify under
        const char* otherHash;  // what it must not
    } cases[] = {
        {sha256, "sha256", "sha1"},
        {sha512, "sha1", "sha512"},  // a SHA-512 certificate signs with SHA-1
        {ec, "sha256", "sha1"},
    };
    const std::string data = "簽章 data\r\nline two\0tail";
    const std::string dataPath = writeTemp("data", data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        SoftwareKeyOps pki(c.cert->x509(), "ZIZU12");
        std::string signature = "xx";
        int length = pki.sign(data, signature, c.cert->pkey(), nullptr);
        ASSERT_GT(length, 0);
        // The length has to come from the return value, since an ECDSA signature is DER encoded
        // and varies in size. The 2 stands for the "xx" already in the string, which must go
        // before the signature is used.
        ASSERT_EQ(signature.size(), 2u + static_cast<size_t>(length));
        signature.erase(0, 2);
        const std::string sigPath = writeTemp("sig", signature);
        const std::string pubPath = writeTemp("pub.pem", c.cert->publicKeyPem());
        EXPECT_EQ(zavtest::run(std::string("openssl dgst -") + c.hash + " -verify " + pubPath +
                               " -signature " + sigPath + " " + dataPath),
                  0);
        // Failing under the other hash is what pins down the choice: the sha512 certificate's
        // signature must verify as SHA-1 and must not verify as SHA-512.
        EXPECT_NE(zavtest::run(std::string("openssl dgst -") + c.otherHash + " -verify " + pubPath +
                               " -signature " + sigPath + " " + dataPath),
                  0);
        // A null certificate makes verify use the one given to the constructor; the next line
        // names the same certificate explicitly and must agree.
        EXPECT_TRUE(pki.verify(data, signature, nullptr));
        EXPECT_TRUE(pki.verify(data, signature, c.cert->x509()));

        // And the other way round: a signature made by the command line.
        const std::string keyPath = writeTemp("key.pem", c.cert->keyPem());
        const std::string cliSigPath = dir.file("cli.sig");
        ASSERT_EQ(zavtest::run(std::string("openssl dgst -") + c.hash + " -sign " + keyPath + " -out " +
                               cliSigPath + " " + dataPath),
                  0);
        EXPECT_TRUE(pki.verify(data, testpki::readFile(cliSigPath), nullptr));
    }
}

TEST_F(KeyOps, VerifyRejectsChangedDataWrongLengthsAndOtherKeys) {
    SoftwareKeyOps pki(sha256->x509(), "ZIZU12");
    const std::string data = "pay 100";
    std::string signature;
    // An RSA signature is as long as the modulus, so 256 bytes mean a 2048-bit key. The wrong
    // lengths below are built around this number.
    ASSERT_EQ(pki.sign(data, signature, sha256->pkey(), nullptr), 256);

    EXPECT_FALSE(pki.verify("pay 900", signature, nullptr));
    EXPECT_FALSE(pki.verify(data, signature.substr(0, 255), nullptr));
    // Adds a zero byte, giving 257 bytes. Surplus bytes must be refused and not ignored, just as
    // the 255 bytes above must not be padded.
    EXPECT_FALSE(pki.verify(data, signature + '\0', nullptr));
    EXPECT_FALSE(pki.verify(data, "", nullptr));
    std::string flipped = signature;
    // Inverts the lowest bit of one byte, which keeps the length right so that the signature check
    // itself has to refuse it.
    flipped[100] ^= 1;
    EXPECT_FALSE(pki.verify(data, flipped, nullptr));
    // The certificate passed in replaces the object's own, so a signature that is good under the
    // latter fails here.
    EXPECT_FALSE(pki.verify(data, signature, stranger->x509()));
    // A key that does not match the certificate signs, but nothing verifies it.
    std::string foreign;
    // sign does not compare key and certificate: the certificate picks the hash and the key does
    // the signing. p7Sign differs, as it throws for such a pair.
    ASSERT_GT(pki.sign(data, foreign, stranger->pkey(), nullptr), 0);
    EXPECT_FALSE(pki.verify(data, foreign, nullptr));
    EXPECT_EQ(ERR_peek_error(), 0u) << "verify leaves OpenSSL errors behind";

    // With neither an own nor a passed certificate there is no public key, and verify must answer
    // false.
    SoftwareKeyOps empty(nullptr, "UNKNOWN");
    EXPECT_FALSE(empty.verify(data, signature, nullptr));
}

TEST_F(KeyOps, SignWithoutAKeyGivesNothing) {
    SoftwareKeyOps pki(sha256->x509(), "ZIZU12");
    std::string out = "keep";
    EXPECT_EQ(pki.sign("data", out, nullptr, nullptr), 0);
    EXPECT_EQ(out, "keep");
    // A key with only public parts cannot sign.
    const std::string pem = sha256->publicKeyPem();
    // The memory BIO reads pem in place without copying it, so the string has to outlive the BIO.
    ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::PkeyPtr publicOnly(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(publicOnly);
    // This key is not null, so the refusal has to come from the signing step; it too is reported
    // as 0 with the output untouched.
    EXPECT_EQ(pki.sign("data", out, publicOnly.get(), nullptr), 0);
    EXPECT_EQ(out, "keep");
}

// ----------------------------------------------------------------- decryptRSA

TEST_F(KeyOps, DecryptRsaOpensWhatTheCommandLineEncrypted) {
    // The explicit length of 17 keeps the zero byte and the 0xff after it, which a plain literal
    // would cut off. Session keys are arbitrary bytes, so decryption must not treat them as text.
    const std::string secret("\x01\x02 session key \0\xff", 17);
    const std::string pubPath = writeTemp("pub.pem", sha256->publicKeyPem());
    const std::string inPath = writeTemp("plain", secret);
    const std::string encPath = dir.file("enc");
    ASSERT_EQ(zavtest::run("openssl pkeyutl -encrypt -pubin -inkey " + pubPath +
                           " -pkeyopt rsa_padding_mode:pkcs1 -in " + inPath + " -out " + encPath),
              0);
    const std::string cipher = testpki::readFile(encPath);

    std::string out = "p:";
    zavtest::ErrorLines errors;
    // The result counts the 17 decrypted bytes and not the "p:" they are appended to.
    EXPECT_EQ(SoftwareKeyOps::decryptRSA(cipher, out, sha256->pkey()), 17);
    EXPECT_EQ(out, "p:" + secret);
    EXPECT_EQ(errors.lines(), std::vector<std::string>());
}

TEST_F(KeyOps, DecryptRsaFailuresThrowEM0076) {
    const std::string pubPath = writeTemp("pub.pem", sha256->publicKeyPem());
    const std::string inPath = writeTemp("plain", "key");
    const std::string encPath = dir.file("enc");
    ASSERT_EQ(zavtest::run("openssl pkeyutl -encrypt -pubin -inkey " + pubPath + " -in " + inPath + " -out " +
                           encPath),
              0);
    const std::string cipher = testpki::readFile(encPath);

    // The keys fail for different reasons: one belongs to another pair, one is of a type without
    // RSA decryption and one is missing. The short input has 100 bytes, less than the 256 of the
    // modulus.
    struct Case {
        const char* what;
        std::string in;
        EVP_PKEY* key;
    } cases[] = {
        {"wrong key", cipher, stranger->pkey()}, {"short input", cipher.substr(0, 100), sha256->pkey()},
        {"empty input", "", sha256->pkey()},     {"no key", cipher, nullptr},
        {"EC key", cipher, ec->pkey()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zavtest::clearErrors();
        std::string out = "keep";
        // Unlike sign and digest, which return 0, decryptRSA reports failure by throwing, and the
        // output must still be unchanged afterwards.
        EXPECT_EQ(zavtest::thrownCode([&] { SoftwareKeyOps::decryptRSA(c.in, out, c.key); }), "EM0076");
        EXPECT_EQ(out, "keep");
        EXPECT_TRUE(zavtest::errorListHas("解密失敗"));
    }
    // Looked at once after the loop, so an OpenSSL error left behind by one of the cases shows
    // here.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// --------------------------------------------------------------- CMS signing

struct P7Case {
    const char* name;
    // True when the signature leaves the content out, so that a verifier must be given it
    // separately.
    bool detached;
    // True for a complete S/MIME message with headers, false for the bare PEM body without marker
    // lines.
    bool smime;
};

const P7Case kP7Cases[] = {
    {"attached PEM body", false, false},
    {"detached PEM body", true, false},
    {"attached S/MIME", false, true},
    {"detached S/MIME", true, true},
};

// Parses with OpenSSL directly, past the code under test, and gives a null pointer when the text
// cannot be read. For PEM the caller must put the marker lines back first, since p7Sign leaves
// them out.
ossl::CmsPtr readP7(const std::string& text, bool smime) {
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (smime) return ossl::CmsPtr(SMIME_read_CMS(bio.get(), nullptr));
    return ossl::CmsPtr(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
}

TEST_F(KeyOps, P7SignVerifiesWithTheCommandLineAndRoundTrips) {
    // Signed as S/MIME text: line ends become CR LF, non-ASCII bytes stay.
    std::string data = "第一行\nline 2\r\n\x01\xfe trailing\r\n";
    // Just the first line end differs from data: its bare LF becomes CR LF, while the existing CR
    // LF pairs are not doubled.
    const std::string canonical = "第一行\r\nline 2\r\n\x01\xfe trailing\r\n";
    const std::string dataPath = writeTemp("data", data);
    const std::string certPath = writeTemp("cert.pem", sha256->certPem());
    for (const P7Case& c : kP7Cases) {
        SCOPED_TRACE(c.name);
        std::string out = "";
        SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, out, c.detached, c.smime);
        ASSERT_FALSE(out.empty());

        // The text as the command line reads it.
        std::string text = c.smime ? out : "-----BEGIN CMS-----\n" + out + "-----END CMS-----\n";
        const std::string p7Path = writeTemp("p7", text);
        const std::string outPath = dir.file("content");
        std::remove(outPath.c_str());
        // The -noverify option skips the check of the signer's certificate, whose test root the
        // command line does not know. The signature itself is still verified.
        std::string cmd = "openssl cms -verify -noverify -inform " + std::string(c.smime ? "SMIME" : "PEM") +
                          " -in " + p7Path + " -out " + outPath;
        // A detached signature carries no content, so the command line gets the data file beside
        // it.
        if (c.detached) cmd += " -content " + dataPath;
        ASSERT_EQ(zavtest::run(cmd), 0) << text;
        EXPECT_EQ(testpki::readFile(outPath), canonical);

        // One SHA-1 signer, no signed attributes, the signer's certificate inside;
        // detached leaves the content out.
        ossl::CmsPtr cms = readP7(text, c.smime);
        ASSERT_TRUE(cms);
        EXPECT_EQ(CMS_is_detached(cms.get()), c.detached ? 1 : 0);
        STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
        // Has to stop the test on failure, because the next line takes element 0. The list and its
        // entries belong to cms and are not freed here.
        ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 1);
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
        X509_ALGOR* digestAlg = nullptr;
        CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digestAlg, nullptr);
        EXPECT_EQ(OBJ_obj2nid(digestAlg->algorithm), NID_sha1);
        // OpenSSL answers -1, not 0, when the set of signed attributes is absent. The signature
        // then covers the content directly.
        EXPECT_EQ(CMS_signed_get_attr_count(info), -1);
        if (c.detached) {
            EXPECT_EQ(out.find("trailing"), std::string::npos);
        }

        // Back through the reader.
        std::string p7 = out;
        // An attached signature brings its content along, so nothing is passed in. For a detached
        // one the original data goes in, bare LF included.
        std::string content = c.detached ? data : "";
        const VerifiedCms result = SoftwareKeyOps::p7Verify(p7, content, c.detached, c.smime);
        // Even for detached content the result is the converted text that was signed, not the
        // string passed in, so callers must not expect their own bytes back.
        EXPECT_EQ(result.data, canonical);
        ASSERT_NE(result.signCert, nullptr);
        // The certificate returned belongs to the result and stays valid after the parsed
        // structure is gone.
        EXPECT_NE(result.signCert.get(), sha256->x509());  // its own copy
        EXPECT_EQ(X509_cmp(result.signCert.get(), sha256->x509()), 0);
    }
}

TEST_F(KeyOps, P7SignBodyIsExactlyThePemBetweenItsMarkerLines) {
    std::string data = "body check";
    std::string out;
    SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, out, false, false);
    // PEM lines hold 64 characters, so this asks for a body of more than one line.
    ASSERT_GT(out.size(), 64u);
    EXPECT_NE(out.substr(0, 5), "-----");
    EXPECT_EQ(out.find("CMS-----"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    // Writing the same structure again as PEM gives the markers plus exactly this body.
    const std::string pem = "-----BEGIN CMS-----\n" + out + "-----END CMS-----\n";
    ossl::CmsPtr cms = readP7(pem, false);
    ASSERT_TRUE(cms);
    ossl::BioPtr again(BIO_new(BIO_s_mem()));
    // Byte equality after reading and writing again shows that line breaks and the final newline
    // are those of OpenSSL's own PEM writer.
    ASSERT_TRUE(PEM_write_bio_CMS(again.get(), cms.get()));
    char* bytes = nullptr;
    // The pointer leads into memory owned by the BIO and is not zero-terminated, hence the copy by
    // length while the BIO still exists.
    long length = BIO_get_mem_data(again.get(), &bytes);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), pem);
}

TEST_F(KeyOps, P7VerifyAcceptsAnUnknownSelfSignedSignerAndClearSignedMail) {
    CertOrder certSpec;
    certSpec.subject = {{"CN", "nobody knows me"}};
    TestCert self = testpki::makeCert(certSpec);
    std::string data = "x", out;
    SoftwareKeyOps::p7Sign(self.x509(), self.pkey(), data, out, false, false);
    std::string content;
    // Success speaks for the signature and not for the signer: a certificate nobody vouches for
    // passes. A caller who cares who signed has to examine signCert.
    EXPECT_EQ(SoftwareKeyOps::p7Verify(out, content, false, false).data, "x");

    // A multipart/signed message as mail programs (and openssl cms -sign) write it.
    const std::string dataPath = writeTemp("mail", "hello");
    const std::string certPath = writeTemp("c.pem", sha256->certPem());
    const std::string keyPath = writeTemp("k.pem", sha256->keyPem());
    const std::string mimePath = dir.file("signed.eml");
    ASSERT_EQ(zavtest::run("openssl cms -sign -signer " + certPath + " -inkey " + keyPath + " -in " +
                           dataPath + " -out " + mimePath),
              0);
    std::string mime = testpki::readFile(mimePath);
    ASSERT_NE(mime.find("multipart/signed"), std::string::npos);
    std::string none;
    // The signature part of such a mail is detached, yet the flag is false and the content empty,
    // because the signed text travels in the same message as its first part.
    const VerifiedCms mail = SoftwareKeyOps::p7Verify(mime, none, false, true);
    EXPECT_EQ(mail.data, "hello");
    ASSERT_NE(mail.signCert, nullptr);
    EXPECT_EQ(X509_cmp(mail.signCert.get(), sha256->x509()), 0);
}

TEST_F(KeyOps, P7VerifyFailsWithEM0005ForChangedContent) {
    std::string data = "amount=100";
    std::string attached, detached;
    SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, attached, false, false);
    SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, detached, true, false);

    // Change the content inside an attached signature, keeping the structure readable.
    ossl::CmsPtr cms = readP7("-----BEGIN CMS-----\n" + attached + "-----END CMS-----\n", false);
    ASSERT_TRUE(cms);
    // Gives the address of the structure's own content pointer, so the change below takes effect
    // inside cms without a new signature being made.
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
    ASSERT_TRUE(inner && *inner);
    // The new text has the same 10 bytes as the old one, so one digit is all that differs. The
    // call copies the bytes.
    ASSERT_TRUE(ASN1_OCTET_STRING_set(*inner, reinterpret_cast<const unsigned char*>("amount=900"), 10));
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(PEM_write_bio_CMS(bio.get(), cms.get()));
    char* bytes = nullptr;
    long length = BIO_get_mem_data(bio.get(), &bytes);
    std::string pem(bytes, static_cast<size_t>(length));
    // p7Verify expects the body without marker lines. The first line, "-----BEGIN CMS-----" with
    // its newline, has 20 characters, so the body starts at 20 and runs up to the end marker.
    const size_t bodyStart = pem.find('\n') + 1;
    std::string tampered = pem.substr(bodyStart, pem.rfind("-----END CMS-----") - bodyStart);

    // These signatures can all be parsed and fail later, at the content. The long one has 10 + 1 +
    // 6 = 17 bytes and begins with exactly what was signed, so it would pass if the content were
    // cut at the zero byte. Its literal is split because "\00" would be read as a single octal
    // escape.
    struct Case {
        const char* what;
        std::string p7;
        std::string content;
        bool detached;
    } cases[] = {
        {"attached, content changed", tampered, "", false},
        {"detached, other content", detached, "amount=900", true},
        {"detached, no content", detached, "", true},
        {"detached, the content and more after a zero byte", detached,
         std::string("amount=100\0"
                     "0 more",
                     17),
         true},
        {"detached text read as attached", detached, "", false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        zavtest::clearErrors();
        EXPECT_EQ(zavtest::thrownCode([&] { SoftwareKeyOps::p7Verify(c.p7, c.content, c.detached, false); }),
                  "EM0005");
        EXPECT_TRUE(zavtest::errorListHas("驗章失敗"));
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(KeyOps, P7VerifyFailsWithEM0010ForTextThatIsNoSignature) {
    std::string data = "d", body, mime;
    SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, body, false, false);
    SoftwareKeyOps::p7Sign(sha256->x509(), sha256->pkey(), data, mime, false, true);
    // Here the structure cannot be read at all, which has a code of its own, apart from the EM0005
    // of a readable signature that does not verify. Two cases swap the formats: the smime flag is
    // binding, and p7Verify does not try the other form.
    struct Case {
        const char* what;
        std::string p7;
        bool smime;
    } cases[] = {
        {"empty", "", false},
        {"not base64", "%%% not a signature %%%\n", false},
        {"base64 of garbage", "aGVsbG8gd29ybGQ=\n", false},
        {"cut body", body.substr(0, body.size() / 2), false},
        {"S/MIME text as PEM body", mime, false},
        {"PEM body as S/MIME", body, true},
        {"empty S/MIME", "", true},
        {"S/MIME headers only", "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime\r\n\r\n", true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        zavtest::clearErrors();
        std::string content;
        EXPECT_EQ(zavtest::thrownCode([&] { SoftwareKeyOps::p7Verify(c.p7, content, false, c.smime); }),
                  "EM0010");
        EXPECT_TRUE(zavtest::errorListHas("簽章格式解析錯誤"));
    }
}

TEST_F(KeyOps, P7SignWithoutUsableKeyThrowsEM0015) {
    std::string data = "d", out;
    // A missing key and a key that does not belong to the certificate end in the same code.
    // Neither may leave a partial signature in out, which is checked after both calls.
    EXPECT_EQ(zavtest::thrownCode(
                  [&] { SoftwareKeyOps::p7Sign(sha256->x509(), nullptr, data, out, false, false); }),
              "EM0015");
    EXPECT_EQ(zavtest::thrownCode(
                  [&] { SoftwareKeyOps::p7Sign(sha256->x509(), stranger->pkey(), data, out, false, false); }),
              "EM0015");
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(zavtest::errorListHas("簽章失敗"));
}

// --------------------------------------------------------------- concurrency

TEST_F(KeyOps, ConcurrentRequestsShareCertificatesSafely) {
    // Partner certificates are shared by all requests; keys are per request.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    zavtest::ErrorLines errors;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes while the threads run. The
        // rest is captured by reference, so the threads must be joined before those locals go
        // away.
        threads.emplace_back([&, t] {
            // Even numbers take the EC signer and odd ones the SHA-256 RSA signer, so four threads
            // at a time work with the same certificate and key.
            TestCert& mine = (t % 2) ? *sha256 : *ec;
            for (int i = 0; i < 10; ++i) {
                std::string data = "request " + std::to_string(t) + "/" + std::to_string(i);
                SoftwareKeyOps pki(mine.x509(), "ZIZU12");
                std::string signature, digest, p7;
                // The conditions run in order and stop at the first failure, so this adds at most
                // one per round, and the CMS check below at most one more. Over 8 threads with 10
                // rounds the count could reach 160.
                if (pki.sign(data, signature, mine.pkey(), nullptr) <= 0 ||
                    !pki.verify(data, signature, nullptr) || pki.digestWithX509(data, digest, nullptr) <= 0)
                    ++failures;
                // An exception leaving a thread function ends the whole program, so a throw from
                // p7Sign or p7Verify shows as an abort and not in the count.
                SoftwareKeyOps::p7Sign(mine.x509(), mine.pkey(), data, p7, false, false);
                std::string none;
                if (SoftwareKeyOps::p7Verify(p7, none, false, false).data != data) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(errors.lines(), std::vector<std::string>());
}

}  // namespace
