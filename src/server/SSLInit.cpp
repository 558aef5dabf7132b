#include "server/SSLInit.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/KeyConsoleHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Path.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "base/Owned.h"

// TLS 1.2: forward secrecy (ECDHE) and authenticated encryption only; TLS
// 1.3 keeps OpenSSL's own suites, which are all of that kind.
const char* const SSLInit::CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
// X25519 first: the cheapest, and what browsers send their key share for;
// then the NIST curves browsers also offer. Left to themselves the TLS
// settings would take X448 (a quarter dearer per connection) from any client
// that lists it.
const char* const SSLInit::GROUPS = "X25519:P-256:P-384";
const char* const SSLInit::CERT_FILE = "localhost-cert.pem";
const char* const SSLInit::KEY_FILE = "localhost-key.pem";

namespace {

using ExtensionPtr = ossl::X509ExtensionPtr;
using BignumPtr = ossl::BignumPtr;
using NamePtr = ossl::X509NamePtr;

const long VALID_DAYS = 825;  // the longest a browser accepts for a server certificate

// No passphrase is ever asked for a fallback key: an encrypted one just fails.
int noPassphrase(char*, int, int, void*) { return 0; }

[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw Poco::Net::SSLContextException(what);
}

ossl::BioPtr memoryBio(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) fail("PEM text too long");
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) fail("out of memory");
    return bio;
}

ossl::X509Ptr readCertificate(const std::string& pem) {
    ossl::BioPtr bio = memoryBio(pem);
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
}

ossl::PkeyPtr readPrivateKey(const std::string& pem) {
    ossl::BioPtr bio = memoryBio(pem);
    return ossl::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// An identity file is a few kilobytes; anything else is not ours.
bool readWholeFile(const std::string& path, std::string& text) {
    return AtomicFile::read(path, text, 1 << 20) == 0;
}

// Replaces `path` by `text` at once, owner-only.
void writeFileAtomically(const std::string& path, const std::string& text) {
    if (!AtomicFile::write(path, text)) throw Poco::FileException("cannot write", path);
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) fail("cannot build the TLS certificate");
}

// True when the stored pair can serve until it is due for renewal: both
// read, they belong together, the certificate is valid at `now` and still
// RENEW_DAYS after it.
bool usableIdentity(const std::string& certPem, const std::string& keyPem, std::time_t now) {
    ossl::X509Ptr cert = readCertificate(certPem);
    ossl::PkeyPtr key = readPrivateKey(keyPem);
    std::time_t due = now + static_cast<std::time_t>(SSLInit::RENEW_DAYS) * 24 * 3600;
    bool usable = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
                  X509_cmp_time(X509_get0_notBefore(cert.get()), &now) < 0 &&
                  X509_cmp_time(X509_get0_notAfter(cert.get()), &due) > 0;
    ERR_clear_error();
    return usable;
}

// What the service presents: the certificate and key of its identity, and
// whether they are its own (renewable, kept in `folder`).
struct Served {
    ossl::X509Ptr cert;
    ossl::PkeyPtr key;
    bool own = false;
    std::string folder;
};

std::mutex& servedMutex() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const Served>& servedNow() {
    static std::shared_ptr<const Served> served;
    return served;
}

std::shared_ptr<const Served> served() {
    std::lock_guard<std::mutex> guard(servedMutex());
    return servedNow();
}

void serve(std::shared_ptr<const Served> identity) {
    std::lock_guard<std::mutex> guard(servedMutex());
    servedNow() = std::move(identity);
}

// Each handshake presents the identity in force now: a certificate renewed
// while the service runs reaches new connections without a new context.
int presentServed(SSL* ssl, void*) {
    std::shared_ptr<const Served> identity = served();
    if (!identity || !identity->key || SSL_get_certificate(ssl) == identity->cert.get()) return 1;
    return SSL_use_certificate(ssl, identity->cert.get()) == 1 &&
                   SSL_use_PrivateKey(ssl, identity->key.get()) == 1
               ? 1
               : 0;
}

std::string expiryOf(const std::string& certPem) {
    std::time_t when = 0;
    return SSLInit::notAfter(certPem, when) ? SSLInit::day(when) : std::string("?");
}

std::shared_ptr<const Served> servedFrom(const std::string& certPem, const std::string& keyPem, bool own,
                                         const std::string& folder) {
    auto identity = std::make_shared<Served>();
    identity->cert = readCertificate(certPem);
    if (!keyPem.empty()) identity->key = readPrivateKey(keyPem);
    identity->own = own;
    identity->folder = folder;
    ERR_clear_error();
    return identity;
}

}  // namespace

void SSLInit::generateIdentity(std::string& certPem, std::string& keyPem) {
    // Every connection is a new TLS handshake that the server signs: ECDSA
    // P-256 costs a tenth of what RSA-2048 does, and every browser takes it.
    ossl::PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot make an ECDSA key");

    ossl::X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("cannot build the TLS certificate");

    BignumPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("cannot build the TLS certificate");

    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_DAYS * 24 * 3600))
        fail("cannot build the TLS certificate");

    NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        fail("cannot build the TLS certificate");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");

    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the TLS certificate");

    ossl::BioPtr certOut(BIO_new(BIO_s_mem()));
    ossl::BioPtr keyOut(BIO_new(BIO_s_mem()));
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write the TLS identity");
    certPem = bioText(certOut.get());
    keyPem = bioText(keyOut.get());
}

std::string SSLInit::defaultIdentityFolder() {
    // configHome() is XDG_CONFIG_HOME as the user wrote it, often without a
    // trailing slash, when that is set.
    Poco::Path folder(Poco::Path::configHome());
    folder.makeDirectory();
    folder.pushDirectory("zavorori");
    return folder.toString();
}

bool SSLInit::loadOrCreateIdentity(const std::string& folder, std::string& certPem, std::string& keyPem,
                                   std::string* replaced) {
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    // ~/.config may not exist yet either: every folder made here is the user's alone.
    std::string folderPath = dir;
    while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();
    if (AtomicFile::makeFolders(folderPath) != 0) throw Poco::CreateFileException("cannot make", dir);
    if (::chmod(dir.c_str(), S_IRWXU) != 0) throw Poco::FileException("cannot restrict", dir);

    const std::string certPath = dir + CERT_FILE;
    const std::string keyPath = dir + KEY_FILE;
    std::string storedCert, storedKey;
    if (replaced) replaced->clear();
    const bool certRead = readWholeFile(certPath, storedCert);
    if (certRead && readWholeFile(keyPath, storedKey) &&
        usableIdentity(storedCert, storedKey, std::time(nullptr))) {
        ::chmod(keyPath.c_str(), S_IRUSR | S_IWUSR);
        certPem = storedCert;
        keyPem = storedKey;
        Message::debug("TLS certificate of this service: %s", certPath.c_str());
        return false;
    }

    std::string newCert, newKey;
    generateIdentity(newCert, newKey);
    writeFileAtomically(keyPath, newKey);
    writeFileAtomically(certPath, newCert);
    certPem = newCert;
    keyPem = newKey;
    std::time_t expired = 0;
    if (certRead && notAfter(storedCert, expired)) {
        // Browsers that trusted the old one are to trust this one.
        if (replaced) *replaced = storedCert;
        Message::info("Renewed the TLS certificate %s: the old one %s on %s, the new one expires on %s",
                      certPath.c_str(), expired < std::time(nullptr) ? "expired" : "expires",
                      day(expired).c_str(), expiryOf(newCert).c_str());
    } else {
        Message::debug("Made a new self-signed TLS certificate for localhost: %s", certPath.c_str());
    }
    return true;
}

bool SSLInit::notAfter(const std::string& certPem, std::time_t& when) {
    ossl::X509Ptr cert = readCertificate(certPem);
    struct tm parts {};
    const bool read = cert && ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts) == 1;
    ERR_clear_error();
    if (read) when = timegm(&parts);
    return read;
}

std::string SSLInit::day(std::time_t when) {
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string SSLInit::expiryDate() {
    std::shared_ptr<const Served> identity = served();
    if (!identity || !identity->cert) return std::string();
    struct tm parts {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(identity->cert.get()), &parts) != 1) {
        ERR_clear_error();
        return std::string();
    }
    return day(timegm(&parts));
}

bool SSLInit::renewIfDue(std::time_t now, std::string& oldCertificate) {
    std::shared_ptr<const Served> identity = served();
    if (!identity || !identity->own || !identity->cert) return false;
    std::time_t due = now + static_cast<std::time_t>(RENEW_DAYS) * 24 * 3600;
    if (X509_cmp_time(X509_get0_notAfter(identity->cert.get()), &due) > 0) return false;

    ossl::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), identity->cert.get()) != 1)
        fail("cannot read the TLS certificate");
    const std::string oldPem = bioText(out.get());
    std::string newCert, newKey;
    generateIdentity(newCert, newKey);
    const std::string dir = Poco::Path(identity->folder).makeDirectory().toString();
    writeFileAtomically(dir + KEY_FILE, newKey);
    writeFileAtomically(dir + CERT_FILE, newCert);
    serve(servedFrom(newCert, newKey, true, identity->folder));
    std::time_t expires = 0;
    notAfter(oldPem, expires);
    Message::info("Renewed the TLS certificate %s%s: the old one %s on %s, the new one expires on %s",
                  dir.c_str(), CERT_FILE, expires < now ? "expired" : "expires", day(expires).c_str(),
                  expiryOf(newCert).c_str());
    oldCertificate = oldPem;
    return true;
}

void SSLInit::restrict(Poco::Net::Context& context) {
    SSL_CTX* ssl = context.sslContext();
    if (SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ssl, CIPHERS) != 1 || SSL_CTX_set1_groups_list(ssl, GROUPS) != 1)
        fail("cannot restrict the TLS protocols, suites and groups");
    // Every page request is a connection of its own; a client resumes a
    // session with one ticket, and each further one costs the server an
    // encryption and a record.
    SSL_CTX_set_num_tickets(ssl, 1);
    SSL_CTX_set_options(ssl,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
}

Poco::Net::Context::Ptr SSLInit::contextFromPem(const std::string& certPem, const std::string& keyPem,
                                                const std::string& publicKeyPem) {
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_SERVER_USE, "", "", "", Poco::Net::Context::VERIFY_NONE, 9, false, CIPHERS);
    restrict(*context);
    ossl::X509Ptr cert = readCertificate(certPem);
    if (!cert) fail("the TLS certificate cannot be read");
    ossl::PkeyPtr key = readPrivateKey(keyPem);
    if (!key) fail("the TLS private key cannot be read");
    if (!publicKeyPem.empty()) {
        ossl::BioPtr bio = memoryBio(publicKeyPem);
        ossl::PkeyPtr publicKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
        if (!publicKey) fail("the TLS public key cannot be read");
        if (EVP_PKEY_eq(publicKey.get(), key.get()) != 1)
            fail("the TLS public key does not match the private key");
    }
    SSL_CTX* ssl = context->sslContext();
    if (SSL_CTX_use_certificate(ssl, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ssl, key.get()) != 1 ||
        SSL_CTX_check_private_key(ssl) != 1)
        fail("the TLS certificate and private key do not match");
    return context;
}

SSLInit::Made SSLInit::createContext(const std::string& identityFolder, const TlsIdentity& fallback) {
    Made made;
    std::string candidate = Poco::Path("VOVEDUZ.pem").absolute().toString();
    // The identity file is optional: the search shows only at the debug level.
    Message::debug("try :%s", candidate.c_str());
    if (!Poco::File(candidate).exists()) {
        Message::debug("file open error, try next:%s", candidate.c_str());
        candidate = Poco::Path("../VOVEDUZ.pem").absolute().toString();
        Message::debug("try :%s", candidate.c_str());
    }
    if (Poco::File(candidate).exists()) {
        made.identityFile = candidate;
        std::string pem;
        if (readWholeFile(candidate, pem)) serve(servedFrom(pem, std::string(), false, std::string()));
        Message::info("start with SSL CERT:%s", candidate.c_str());
        Message::info("load SSL cert from file :: %s", candidate.c_str());
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, candidate, candidate, "",
                                   Poco::Net::Context::VERIFY_NONE, 9, false, CIPHERS);
        restrict(*context);
        // A key of another certificate would only show when every handshake fails.
        if (SSL_CTX_check_private_key(context->sslContext()) != 1)
            fail("the certificate and private key in " + candidate + " do not match");
        made.context = context;
        return made;
    }

    bool own = false;
    std::string key = fallback.key;
    std::string publicKey = fallback.publicKey;
    made.certificate = fallback.cert;
    if (fallback.cert.empty() && fallback.key.empty()) {
        publicKey.clear();
        made.identityMade =
            loadOrCreateIdentity(identityFolder, made.certificate, key, &made.replacedCertificate);
        made.identityFile = Poco::Path(identityFolder).makeDirectory().toString() + CERT_FILE;
        own = true;
    } else if (fallback.cert.empty() || fallback.key.empty()) {
        throw Poco::Net::SSLContextException(
            "the fallback TLS identity needs both a certificate and a private key");
    }
    Poco::Net::Context::Ptr context = contextFromPem(made.certificate, key, publicKey);
    serve(servedFrom(made.certificate, own ? key : std::string(), own, identityFolder));
    if (own) {
        // The context's own certificate is the one just served, so handshakes
        // go on unchanged until a renewal.
        std::shared_ptr<const Served> identity = served();
        SSL_CTX* ssl = context->sslContext();
        if (identity->cert && identity->key &&
            (SSL_CTX_use_certificate(ssl, identity->cert.get()) != 1 ||
             SSL_CTX_use_PrivateKey(ssl, identity->key.get()) != 1))
            fail("the TLS certificate and private key do not match");
        SSL_CTX_set_cert_cb(ssl, presentServed, nullptr);
    }
    made.context = context;
    return made;
}

SSLInit::Made SSLInit::init(const TlsIdentity& fallback) {
    // The passphrase handler registers itself with SSLManager when made, so
    // it must exist before a context reads an encrypted key.
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
        new Poco::Net::KeyConsoleHandler(true);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates =
        new Poco::Net::AcceptCertificateHandler(true);
    Made made = createContext(defaultIdentityFolder(), fallback);
    Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, made.context);
    return made;
}
