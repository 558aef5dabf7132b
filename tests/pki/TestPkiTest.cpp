// The generated test PKI must be what the other tests take it for: chains that
// OpenSSL accepts, exact name and time encodings, and PKCS#12 files (also the
// legacy RC2/3DES kind) that open with their password.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pki/fixtures/TestPki.h"

using testpki::CertOrder;
using testpki::TestCert;

namespace {

// Returns X509_V_OK or the context's error code, so a test can assert the precise reason for a
// rejection. Certificates in `trusted` can anchor a chain; those in `untrusted` can only fill gaps
// on the way to an anchor.
int verifyChain(X509* leaf, const std::vector<X509*>& trusted, const std::vector<X509*>& untrusted = {}) {
    ossl::StorePtr store(X509_STORE_new());
    for (X509* cert : trusted) X509_STORE_add_cert(store.get(), cert);
    ossl::X509StackPtr chain(sk_X509_new_null());
    // The stack stores the bare pointer without raising the reference count, so release() hands it
    // the reference that share() returned.
    for (X509* cert : untrusted) sk_X509_push(chain.get(), ossl::share(cert).release());
    ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The context borrows the store, leaf and stack. Store and stack are declared before it, so
    // they are destroyed after it.
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
}

// Owns what a PKCS#12 file yielded; members stay null for parts that were not found.
struct Parsed {
    ossl::PkeyPtr key;
    ossl::X509Ptr cert;
    ossl::X509StackPtr extra;
};

// Gives false both for bytes that do not decode as PKCS#12 and for a password that does not open
// them.
bool parsePkcs12(const std::string& bytes, const std::string& password, Parsed& out) {
    ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    ossl::Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // This must start as null: PKCS12_parse appends to an existing stack and allocates a new one
    // only when it finds null.
    STACK_OF(X509)* extra = nullptr;
    int ok = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &extra);
    out.key.reset(key);
    out.cert.reset(cert);
    out.extra.reset(extra);
    // A failed parse leaves entries in the thread's OpenSSL error queue, which later calls could
    // mistake for their own.
    ERR_clear_error();
    return ok == 1;
}

// The algorithm identifiers of the bags, to tell a legacy file from a new one.
std::vector<int> bagAlgorithms(const std::string& bytes, const std::string& password) {
    ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    ossl::Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    std::vector<int> nids;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        // An encrypted safe names its algorithm in its outer header. Otherwise the safe is plain
        // data, and each shrouded key bag inside carries its own algorithm. Identifiers are
        // collected in file order, which the callers compare.
        if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
            nids.push_back(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm));
        } else {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                    const X509_ALGOR* alg = nullptr;
                    // `alg` points into the bag, so its identifier must be read before the bags
                    // are freed below.
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                    nids.push_back(OBJ_obj2nid(alg->algorithm));
                }
            }
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return nids;
}

}  // namespace

TEST(TestPki, ChainOfRootIntermediateAndLeafVerifiesOnlyWithItsRoot) {
    TestCert root = testpki::makeCa("Test Root");
    TestCert sub = testpki::makeCa("Test Sub CA", &root);
    TestCert leaf = testpki::makeLeaf("Leaf", sub);
    TestCert other = testpki::makeCa("Unrelated Root");

    EXPECT_EQ(verifyChain(leaf.x509(), {root.x509()}, {sub.x509()}), X509_V_OK);
    // The intermediate may also come from the trusted store, with no untrusted certificates at
    // all.
    EXPECT_EQ(verifyChain(leaf.x509(), {root.x509(), sub.x509()}), X509_V_OK);
    EXPECT_NE(verifyChain(leaf.x509(), {other.x509()}, {sub.x509()}), X509_V_OK);
    EXPECT_EQ(X509_check_private_key(leaf.x509(), leaf.pkey()), 1);

    CertOrder expired;
    expired.issuer = &root;
    expired.notBeforeOffset = -7200;
    // Both offsets are negative, so the validity period is already over. The root signs directly,
    // which leaves expiry as the only reason to fail.
    expired.notAfterOffset = -1;
    EXPECT_EQ(verifyChain(testpki::makeCert(expired).x509(), {root.x509()}), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(TestPki, KeyKindsAndDigestsSignCertificates) {
    struct Case {
        testpki::KeyType type;
        const char* digest;
        int keyId;
        // The signature identifier combines key type and digest: EC with "sha256" must give
        // NID_ecdsa_with_SHA256, while DSA with the same digest gives NID_dsa_with_SHA256.
        int sigNid;
    } cases[] = {
        {testpki::KeyType::RSA, "sha1", EVP_PKEY_RSA, NID_sha1WithRSAEncryption},
        {testpki::KeyType::RSA, "sha512", EVP_PKEY_RSA, NID_sha512WithRSAEncryption},
        {testpki::KeyType::EC, "sha256", EVP_PKEY_EC, NID_ecdsa_with_SHA256},
        {testpki::KeyType::DSA, "sha256", EVP_PKEY_DSA, NID_dsa_with_SHA256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        CertOrder certSpec;
        certSpec.keyType = c.type;
        certSpec.digest = c.digest;
        TestCert cert = testpki::makeCert(certSpec);
        EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.x509())), c.keyId);
        EXPECT_EQ(X509_get_signature_nid(cert.x509()), c.sigNid);
        // No issuer was set, so the certificate is signed with its own key. X509_verify checks
        // just that signature, not dates or trust.
        EXPECT_EQ(X509_verify(cert.x509(), cert.pkey()), 1);
    }
}

TEST(TestPki, NamesSerialsTimesAndExtensionsAreEncodedAsAsked) {
    CertOrder certSpec;
    // The repeated OU shows that entries are neither merged nor reordered: index 2 must be the
    // second OU and index 3 the CN.
    certSpec.subject = {{"C", "TW"}, {"OU", "A"}, {"OU", "B"}, {"CN", "王\"小明"}};
    certSpec.serial = "-5";
    // The two-digit year is the UTCTime form and means 1970. The four-digit 2050 needs
    // GeneralizedTime, as UTCTime ends with 2049.
    certSpec.notBefore = "700101000000Z";
    certSpec.notAfter = "20500101000000Z";
    certSpec.keyUsage = {"digitalSignature"};
    certSpec.keyUsageFirst = true;
    certSpec.ca = false;
    // One extension is given as configuration text, the other as raw bytes. The explicit length 2
    // is needed because the second byte is zero and would otherwise end the string.
    certSpec.extensions = {{"authorityInfoAccess", "OCSP;URI:http://a,OCSP;URI:http://b", "", false},
                           {"2.5.29.9", "", std::string("\x30\x00", 2), false}};
    TestCert cert = testpki::makeCert(certSpec);

    X509_NAME* name = X509_get_subject_name(cert.x509());
    ASSERT_EQ(X509_NAME_entry_count(name), 4);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 2))),
              NID_organizationalUnitName);
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 3));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
              "王\"小明");

    // ASN1_INTEGER_get returns -1 on failure, so -5 cannot be confused with an error.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.x509())), -5);
    certSpec.serial = "0";
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(testpki::makeCert(certSpec).x509())), 0);

    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.x509())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.x509())), V_ASN1_GENERALIZEDTIME);

    // The two requested extensions come last, at indexes 4 and 5, after four others. keyUsageFirst
    // puts key usage ahead of basic constraints, which is present even with `ca` false.
    ASSERT_EQ(X509_get_ext_count(cert.x509()), 6);
    auto nidAt = [&](int i) { return OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.x509(), i))); };
    EXPECT_EQ(nidAt(0), NID_key_usage);
    EXPECT_EQ(nidAt(1), NID_basic_constraints);
    EXPECT_EQ(nidAt(4), NID_info_access);
    EXPECT_EQ(nidAt(5), NID_subject_directory_attributes);
    const ASN1_OCTET_STRING* raw = X509_EXTENSION_get_data(X509_get_ext(cert.x509(), 5));
    // Still two bytes, so the raw value was stored without another wrapper.
    EXPECT_EQ(ASN1_STRING_length(raw), 2);
}

TEST(TestPki, Pkcs12FilesOpenWithTheirPasswordInBothAlgorithmSets) {
    TestCert root = testpki::makeCa("P12 Root");
    TestCert leaf = testpki::makeLeaf("P12 Leaf", root);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "default");
        testpki::TempDir dir;
        const std::string path = dir.file("key.p12");
        testpki::writePkcs12(path, leaf, {&root}, "pass word", legacy);
        const std::string bytes = testpki::readFile(path);

        Parsed parsed;
        ASSERT_TRUE(parsePkcs12(bytes, "pass word", parsed));
        ASSERT_TRUE(parsed.key && parsed.cert);
        EXPECT_EQ(X509_cmp(parsed.cert.get(), leaf.x509()), 0);
        EXPECT_EQ(EVP_PKEY_eq(parsed.key.get(), leaf.pkey()), 1);
        // Stops here on a wrong count, since the next line would pass a null certificate to
        // X509_cmp if the stack were empty.
        ASSERT_EQ(sk_X509_num(parsed.extra.get()), 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(parsed.extra.get(), 0), root.x509()), 0);

        Parsed wrong;
        EXPECT_FALSE(parsePkcs12(bytes, "wrong", wrong));

        std::vector<int> nids = bagAlgorithms(bytes, "pass word");
        if (legacy) {
            // The encrypted certificate safe comes first and the key bag second, so RC2 covers the
            // certificates and 3DES the key.
            EXPECT_EQ(nids, (std::vector<int>{NID_pbe_WithSHA1And40BitRC2_CBC,
                                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC}));
        } else {
            EXPECT_EQ(nids, (std::vector<int>{NID_pbes2, NID_pbes2}));
        }
    }

    Parsed certsOnly;
    // Without a key there is no certificate to pair with it, so PKCS12_parse returns both in
    // `extra`.
    ASSERT_TRUE(parsePkcs12(testpki::pkcs12Bytes(nullptr, {&root, &leaf}, "x", true), "x", certsOnly));
    EXPECT_FALSE(certsOnly.key);
    EXPECT_EQ(sk_X509_num(certsOnly.extra.get()), 2);
}

TEST(TestPki, TempDirRemovesItsWholeTree) {
    std::string path;
    {
        testpki::TempDir dir;
        // Copied out because the path is checked after `dir` has been destroyed.
        path = dir.path();
        std::string sub = dir.mkdir("a/b");
        testpki::writeFile(sub + "/f", "x");
        // Without write permission on its directory, an ordinary user cannot unlink "f", so the
        // cleanup has to cope with a read-only directory.
        ASSERT_EQ(chmod(sub.c_str(), 0500), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}
