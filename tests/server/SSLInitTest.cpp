// Where the TLS identity comes from, what the console says about it, and the
// per-user identity that is made once and reused.

#include <Poco/File.h>
#include <Poco/Net/SSLException.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "base/Owned.h"
#include "base/fixtures/TestSupport.h"
#include "server/SSLInit.h"
#include "server/fixtures/TestServer.h"

using zavtest::TempDir;

namespace {

// A certificate and its private key, both as PEM text, in the form generateIdentity fills in.
struct Identity {
    std::string cert, key;
};

// The static local is filled on the first call and then shared by the tests of this process, so
// the key is generated once and two calls can be compared with each other.
const Identity& identityA() {
    static const Identity id = [] {
        Identity made;
        SSLInit::generateIdentity(made.cert, made.key);
        return made;
    }();
    return id;
}

// A second pair with its own key. Tests mix it with identityA to build pairs that do not match, or
// to tell which of two sources was used.
const Identity& identityB() {
    static const Identity id = [] {
        Identity made;
        SSLInit::generateIdentity(made.cert, made.key);
        return made;
    }();
    return id;
}

// Gives the first certificate in `pem`, or null when none can be read, so callers check the
// result. The memory BIO reads straight from the string without copying it, so `pem` has to
// outlive the BIO.
ossl::X509Ptr certOf(const std::string& pem) {
    ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Derives the public half from a private key and returns it as PEM.
std::string publicKeyOf(const std::string& keyPem) {
    ossl::BioPtr in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    ossl::PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(out.get(), key.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    // The data pointer belongs to the BIO and has no terminating zero, so the text is copied by
    // length before `out` is freed.
    return std::string(data, static_cast<size_t>(length));
}

// True when the context presents the certificate of `pem`.
bool presents(const Poco::Net::Context::Ptr& context, const std::string& pem) {
    // The context keeps ownership of this pointer, so it is not wrapped in an owner as `expected`
    // is.
    X509* used = SSL_CTX_get0_certificate(context->sslContext());
    ossl::X509Ptr expected = certOf(pem);
    return used && expected && X509_cmp(used, expected.get()) == 0;
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the permission bits without the file type, so a regular file of mode 0100600 gives 0600. A
// path that cannot be read gives -1, which equals no mode.
int modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// Changes the working folder for one scope. The folder belongs to the whole process, so without
// the way back later tests would start inside this test's temporary folder.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& path) {
        char buffer[4096];
        _old = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(::chdir(path.c_str()), 0);
    }
    // A local of the test body is destroyed before the fixture, so the process has left the
    // temporary folder by the time _tmp goes away.
    ~ScopedCwd() { (void)::chdir(_old.c_str()); }

private:
    std::string _old;
};

// The fallback identity of the settings.
TlsIdentity given(const std::string& cert, const std::string& key, const std::string& publicKey = "") {
    return TlsIdentity{cert, key, publicKey};
}

// Lays out a working folder inside a parent folder, both under the temporary one, because the
// identity file is looked for in the working folder and then in its parent.
class SSLInitTest : public testing::Test {
protected:
    void SetUp() override {
        Poco::File(_tmp / "parent/work").createDirectories();
        _parent = _tmp / "parent";
        _work = _tmp / "parent/work";
    }
    TempDir _tmp;
    std::string _parent, _work;
};

}  // namespace

TEST_F(SSLInitTest, IdentityFileInTheWorkingFolder) {
    // The two folders hold different identities, so the certificate presented shows which file was
    // used.
    TempDir::write(_work + "/VOVEDUZ.pem", identityA().cert + identityA().key);
    TempDir::write(_parent + "/VOVEDUZ.pem", identityB().cert + identityB().key);
    ScopedCwd cwd(_work);
    zavtest::ScopedDebug debug(true);
    testing::internal::CaptureStdout();
    const SSLInit::Made made = SSLInit::createContext(_tmp / "identity", TlsIdentity());
    Poco::Net::Context::Ptr context = made.context;
    std::string console = testing::internal::GetCapturedStdout();
    const std::string file = _work + "/VOVEDUZ.pem";
    // The whole output is compared, so an additional line fails the test as much as a missing one.
    EXPECT_EQ(console, "try :" + file + "\nstart with SSL CERT:" + file +
                           "\nload SSL cert from file :: " + file + "\n");
    EXPECT_TRUE(presents(context, identityA().cert));
    EXPECT_EQ(made.identityFile, file);
    EXPECT_FALSE(made.identityMade);
    // A file that was found ends the search: the per-user folder is not even created.
    EXPECT_FALSE(Poco::File(_tmp / "identity").exists());
}

TEST_F(SSLInitTest, IdentityFileInTheParentFolder) {
    // The key comes before the certificate here, the reverse of the test above; both orders must
    // load.
    TempDir::write(_parent + "/VOVEDUZ.pem", identityB().key + identityB().cert);
    ScopedCwd cwd(_work);
    const std::string here = _work + "/VOVEDUZ.pem", parent = _parent + "/VOVEDUZ.pem";
    // The search for the optional file is a debug line: by default only the file used is named.
    for (bool debugLines : {true, false}) {
        SCOPED_TRACE(debugLines ? "debug lines shown" : "by default");
        zavtest::ScopedDebug debug(debugLines);
        testing::internal::CaptureStdout();
        const SSLInit::Made made = SSLInit::createContext(_tmp / "identity", TlsIdentity());
        Poco::Net::Context::Ptr context = made.context;
        std::string console = testing::internal::GetCapturedStdout();
        // With debug lines on, the failed try in the working folder and the try in the parent are
        // both expected. With them off, the output starts at the line that names the file used.
        const std::string search =
            debugLines ? "try :" + here + "\nfile open error, try next:" + here + "\ntry :" + parent + "\n"
                       : "";
        EXPECT_EQ(console,
                  search + "start with SSL CERT:" + parent + "\nload SSL cert from file :: " + parent + "\n");
        EXPECT_TRUE(presents(context, identityB().cert));
        EXPECT_EQ(made.identityFile, parent);
        EXPECT_FALSE(made.identityMade);
    }
}

TEST_F(SSLInitTest, IdentityFileThatDoesNotHoldAMatchingPairIsAnError) {
    // The certificate of one pair with the key of the other: both parts parse, but they do not
    // belong together. The call has to throw and not move on to another source.
    TempDir::write(_work + "/VOVEDUZ.pem", identityA().cert + identityB().key);
    ScopedCwd cwd(_work);
    EXPECT_THROW(SSLInit::createContext(_tmp / "identity", TlsIdentity()), Poco::Exception);
}

TEST_F(SSLInitTest, ConfiguredFallbackIdentity) {
    ScopedCwd cwd(_work);
    const Identity& a = identityA();
    const Identity& b = identityB();
    // The public key is optional. When it is given it has to belong to the private key, as the
    // second bad case below shows.
    for (const TlsIdentity& fallback : {given(a.cert, a.key), given(a.cert, a.key, publicKeyOf(a.key))}) {
        SCOPED_TRACE(fallback.publicKey.empty() ? "without a public key" : "with its public key");
        const SSLInit::Made made = SSLInit::createContext(_tmp / "identity", fallback);
        EXPECT_TRUE(presents(made.context, a.cert));
        // The settings are no file of the service's, and a second context
        // is built from them again.
        EXPECT_EQ(made.identityFile, "");
        EXPECT_FALSE(made.identityMade);
        // The certificate is handed back exactly as the settings gave it.
        EXPECT_EQ(made.certificate, a.cert);
    }
    // Identities that have to be refused. One half without the other counts as an error, not as an
    // absent setting; only with nothing set does the per-user folder come into use, as in the next
    // test.
    struct Bad {
        const char* name;
        std::string cert, key, publicKey;
    } bad[] = {
        {"certificate of another key", a.cert, b.key, ""},
        {"public key of another pair", a.cert, a.key, publicKeyOf(b.key)},
        {"certificate only", a.cert, "", ""},
        {"key only", "", a.key, ""},
        {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", a.key, ""},
        {"garbage key", a.cert, "not a key", ""},
    };
    for (const Bad& c : bad) {
        EXPECT_THROW(SSLInit::createContext(_tmp / "identity", given(c.cert, c.key, c.publicKey)),
                     Poco::Exception)
            << c.name;
    }
    // Neither the good nor the bad settings may lead to an identity being made on disk.
    EXPECT_FALSE(Poco::File(_tmp / "identity").exists());
}

TEST_F(SSLInitTest, UserIdentityIsMadeOnceAndReused) {
    ScopedCwd cwd(_work);
    // Neither `config` nor `zavorori` exists yet, so two levels have to be created, and the modes
    // of both are checked below.
    const std::string folder = _tmp / "config/zavorori";
    // Folders made on the way are the user's alone even under an open mask.
    struct OpenMask {
        // With a mask of 0 the system removes no permission bits, so the modes 0700 and 0600 below
        // can only come from what the code asks for. umask returns the old mask, which the
        // destructor puts back even when an ASSERT leaves the test early.
        mode_t previous = ::umask(0);
        ~OpenMask() { ::umask(previous); }
    } mask;

    std::string console, certPem;
    Poco::Net::Context::Ptr first;
    SSLInit::Made made;
    {
        testing::internal::CaptureStdout();
        made = SSLInit::createContext(folder, TlsIdentity());
        first = made.context;
        console = testing::internal::GetCapturedStdout();
        certPem = made.certificate;
    }

    // Named in the start line, with the trust step because it is new.
    EXPECT_EQ(made.identityFile, folder + "/" + SSLInit::CERT_FILE);
    EXPECT_TRUE(made.identityMade);
    // PEM private keys carry these words in their header line, so this catches a key printed to
    // the console.
    EXPECT_EQ(console.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(_tmp / "config"), 0700);
    EXPECT_EQ(modeOf(folder + "/" + SSLInit::CERT_FILE), 0600);
    EXPECT_EQ(modeOf(folder + "/" + SSLInit::KEY_FILE), 0600);
    EXPECT_EQ(readFile(folder + "/" + SSLInit::CERT_FILE), certPem);
    EXPECT_TRUE(presents(first, certPem));

    // What a browser checks: the name, the address, the key, validity now.
    ossl::X509Ptr cert = certOf(certPem);
    // Has to stop the test on null, since the checks below use the certificate.
    ASSERT_TRUE(cert);
    // These checks return 1 for a match and a negative number for some errors, so the result is
    // compared with 1 and not just tested for being nonzero.
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    char curve[64] = "";
    EXPECT_TRUE(EVP_PKEY_is_a(X509_get0_pubkey(cert.get()), "EC"));
    EXPECT_EQ(
        EVP_PKEY_get_utf8_string_param(X509_get0_pubkey(cert.get()), "group", curve, sizeof curve, nullptr),
        1);
    // This is OpenSSL's name for the P-256 curve.
    EXPECT_STREQ(curve, "prime256v1");
    // An ECDSA key only signs: no key encipherment.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    // X509_cmp_current_time returns 0 on error, so the strict comparisons here and on the next
    // line also reject a date that cannot be read.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);  // self-signed

    // A second start with the same folder has to load the stored pair. An equal certificate text
    // proves that nothing was generated again.
    const SSLInit::Made again = SSLInit::createContext(folder, TlsIdentity());
    EXPECT_EQ(again.certificate, certPem);
    EXPECT_EQ(again.identityFile, folder + "/" + SSLInit::CERT_FILE);
    EXPECT_FALSE(again.identityMade);
    EXPECT_TRUE(presents(again.context, certPem));
}

TEST_F(SSLInitTest, UserIdentityFolderIsUnderTheConfigurationHome) {
    const std::string home = _tmp / "home";
    zavtest::ScopedEnv homeVar("HOME", home);
    // With or without a closing slash in the variable, the result has exactly one slash before
    // `zavorori` and one at the end.
    for (const std::string& config : {home + "/.cfg", home + "/.cfg/"}) {
        zavtest::ScopedEnv xdg("XDG_CONFIG_HOME", config);
        EXPECT_EQ(SSLInit::defaultIdentityFolder(), home + "/.cfg/zavorori/") << config;
    }
}

TEST_F(SSLInitTest, UnusableStoredIdentityIsReplaced) {
    const std::string folder = _tmp / "identity";
    // An empty key stands for a missing key file, not for an empty one.
    struct Case {
        const char* name;
        std::string cert, key;
    } cases[] = {
        {"garbage certificate", "garbage", identityA().key},
        {"certificate of another key", identityA().cert, identityB().key},
        {"missing key", identityA().cert, ""},
    };
    for (const Case& c : cases) {
        Poco::File(folder).createDirectories();
        TempDir::write(folder + "/" + SSLInit::CERT_FILE, c.cert);
        // The cases share one folder, so the key file of the case before is still there and has to
        // be removed. Poco's remove throws when there is no file, so the missing key case cannot
        // come first.
        if (c.key.empty())
            Poco::File(folder + "/" + SSLInit::KEY_FILE).remove();
        else
            TempDir::write(folder + "/" + SSLInit::KEY_FILE, c.key);
        std::string cert, key;
        // True means that a new pair was made. The checks below then require that the files hold
        // the same pair as the one returned, and that it can be loaded.
        EXPECT_TRUE(SSLInit::loadOrCreateIdentity(folder, cert, key)) << c.name;
        EXPECT_NE(cert, identityA().cert) << c.name;
        EXPECT_EQ(readFile(folder + "/" + SSLInit::CERT_FILE), cert) << c.name;
        EXPECT_EQ(readFile(folder + "/" + SSLInit::KEY_FILE), key) << c.name;
        EXPECT_NO_THROW(SSLInit::contextFromPem(cert, key)) << c.name;
    }
    // A usable stored pair is kept as it is.
    TempDir::write(folder + "/" + SSLInit::CERT_FILE, identityA().cert);
    TempDir::write(folder + "/" + SSLInit::KEY_FILE, identityA().key);
    std::string cert, key;
    // False means the stored pair was taken, and both texts must come back unchanged.
    EXPECT_FALSE(SSLInit::loadOrCreateIdentity(folder, cert, key));
    EXPECT_EQ(cert, identityA().cert);
    EXPECT_EQ(key, identityA().key);
}

namespace {

// A self-signed localhost identity that ends after `days`, made by openssl, in `folder`.
void storeIdentityEnding(const std::string& folder, int days) {
    Poco::File(folder).createDirectories();
    // -nodes leaves the key unencrypted, so it loads without a passphrase. 2>&1 puts the messages
    // of openssl into `made`, which the assertion below prints on failure.
    const std::string made = zavtest::output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days " +
        std::to_string(days) + " -keyout " + zavtest::shellQuote(folder + "/" + SSLInit::KEY_FILE) +
        " -out " + zavtest::shellQuote(folder + "/" + SSLInit::CERT_FILE) + " 2>&1");
    // In a helper, ASSERT returns from the helper only; the calling test goes on with its next
    // line.
    ASSERT_TRUE(Poco::File(folder + "/" + SSLInit::CERT_FILE).exists()) << made;
}

// The certificate a client is shown in a handshake with `server` (in memory, no socket).
std::string shownCertificate(const Poco::Net::Context::Ptr& server) {
    using SslCtxPtr = ossl::Owned<SSL_CTX, SSL_CTX_free>;
    using SslPtr = ossl::Owned<SSL, SSL_free>;
    // A client context does not verify the server by default, so the handshake completes with a
    // self-signed certificate.
    SslCtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
    SslPtr clientOwned(SSL_new(clientContext.get()));
    // An SSL object takes over the certificate of its context when it is created. A new one is
    // made for each call, so a certificate changed in the context shows up here.
    SslPtr serverOwned(SSL_new(server->sslContext()));
    SSL* client = clientOwned.get();
    SSL* serverSide = serverOwned.get();
    BIO *clientBio = nullptr, *serverBio = nullptr;
    // What one end writes the other end reads, which stands in for the network. The size 0 selects
    // the default buffer.
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    // SSL_set_bio takes ownership, so the BIOs are freed with their SSL objects and need no owner
    // here.
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(serverSide, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(serverSide);
    // Neither side can finish alone: each call goes on until it needs data from the other, so the
    // two take turns. The limit of 20 rounds keeps a failed handshake from looping forever.
    for (int round = 0; round < 20 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(serverSide));
         ++round) {
        SSL_do_handshake(client);
        SSL_do_handshake(serverSide);
    }
    std::string pem;
    // The pointer is borrowed from the connection. When no certificate was received the function
    // returns an empty string, which matches no stored certificate.
    if (X509* shown = SSL_get0_peer_certificate(client)) {
        ossl::BioPtr out(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(out.get(), shown);
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        pem.assign(data, static_cast<size_t>(length));
    }
    return pem;
}

}  // namespace

TEST_F(SSLInitTest, OwnIdentityIsRenewedWhenItExpiresWithinThirtyDays) {
    ScopedCwd cwd(_work);
    const std::string folder = _tmp / "identity";
    const std::string certFile = folder + "/" + SSLInit::CERT_FILE;
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 3600;

    // At start: ten days left is due, and the old certificate is handed on for its trust.
    storeIdentityEnding(folder, 10);
    // Read before createContext runs, because that call overwrites the file.
    const std::string tenDays = readFile(certFile);
    {
        testing::internal::CaptureStdout();
        const SSLInit::Made made = SSLInit::createContext(folder, TlsIdentity());
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(made.identityMade);
        EXPECT_EQ(made.replacedCertificate, tenDays);
        EXPECT_NE(readFile(certFile), tenDays);
        EXPECT_NE(console.find("Renewed the TLS certificate " + certFile + ": the old one expires on "),
                  std::string::npos)
            << console;
    }

    // While it runs: forty days left is not due yet, and is once fifteen days have passed.
    storeIdentityEnding(folder, 40);
    const std::string fortyDays = readFile(certFile);
    const SSLInit::Made made = SSLInit::createContext(folder, TlsIdentity());
    // This context stays in use through the renewal below, as the one of a running service would.
    Poco::Net::Context::Ptr context = made.context;
    EXPECT_FALSE(made.identityMade);
    EXPECT_TRUE(made.replacedCertificate.empty());
    const std::string before = shownCertificate(context);
    // The later comparisons mean something only if the stored certificate is the one being shown
    // at first.
    ASSERT_EQ(before, fortyDays);
    // expiryDate and renewIfDue are given neither a folder nor a context, so they work on what
    // createContext set up; it has to be called first.
    const std::string expiry = SSLInit::expiryDate();
    std::string old;
    // The time is passed in, so the test can move it. At `now` 40 days are left, more than the 30
    // day limit, and nothing may change.
    EXPECT_FALSE(SSLInit::renewIfDue(now, old));
    EXPECT_EQ(shownCertificate(context), fortyDays);

    testing::internal::CaptureStdout();
    // Fifteen days later 40 - 15 = 25 days are left, which is below 30, so the renewal is due.
    EXPECT_TRUE(SSLInit::renewIfDue(now + 15 * day, old));
    testing::internal::GetCapturedStdout();
    // `old` receives the certificate that was replaced, as replacedCertificate does at start.
    EXPECT_EQ(old, fortyDays);
    const std::string renewed = readFile(certFile);
    EXPECT_NE(renewed, fortyDays);
    // The renewal writes a new key as well, and that file must stay readable by its owner only.
    EXPECT_EQ(modeOf(folder + "/" + SSLInit::KEY_FILE), 0600);
    // The same context shows every new connection the new certificate.
    EXPECT_EQ(shownCertificate(context), renewed);
    EXPECT_EQ(shownCertificate(context), renewed);
    EXPECT_NE(SSLInit::expiryDate(), expiry);
    std::time_t ends = 0;
    // The end date is read from the new certificate itself, so the check below does not rely on
    // what the service remembers.
    ASSERT_TRUE(SSLInit::notAfter(renewed, ends));
    EXPECT_EQ(SSLInit::expiryDate(), SSLInit::day(ends));
    // At the same moment the new certificate must not be due, so it has to last more than 30 days
    // beyond that time.
    EXPECT_FALSE(SSLInit::renewIfDue(now + 15 * day, old)) << "renewed once";
}

TEST_F(SSLInitTest, AnIdentityOfTheSettingsIsNeverRenewedByTheService) {
    ScopedCwd cwd(_work);
    // Only the context is kept. Its pointer counts references, so it outlives the temporary result
    // it is taken from.
    Poco::Net::Context::Ptr context =
        SSLInit::createContext(_tmp / "identity", given(identityA().cert, identityA().key)).context;
    std::string old;
    // The time is 2000 days ahead, about five and a half years, and the answer is still false: the
    // certificate belongs to the settings, so the service leaves it alone whatever the date.
    EXPECT_FALSE(SSLInit::renewIfDue(std::time(nullptr) + 2000L * 24 * 3600, old));
    EXPECT_EQ(shownCertificate(context), identityA().cert);
    // No replacement may be written to the per-user folder either.
    EXPECT_FALSE(Poco::File(_tmp / "identity").exists());
}
