#pragma once

#include <Poco/Net/Context.h>

#include <ctime>
#include <string>

// The fallback TLS identity of the settings (SSLInit.sslCert, SSLInit.sslKey,
// SSLInit.sslPublicKey), as PEM texts; empty when not set.
struct TlsIdentity {
    std::string cert;
    std::string key;
    std::string publicKey;  // optional: derived from `key` when empty
};

// The TLS server context of the service.
//
// The identity comes from "VOVEDUZ.pem" (certificate and private key in one
// PEM file) in the working folder or its parent. Without that file the
// fallback identity of the settings is used. When that is not set either, a
// self-signed certificate for "localhost" is made once and kept in a
// per-user folder, readable by its owner only, and reused on later starts.
// That one is renewed RENEW_DAYS before it expires: at start, and whenever
// renewIfDue finds it due while the service runs (new connections get the
// new one at once).
class SSLInit {
public:
    // A context and where its identity came from.
    struct Made {
        Poco::Net::Context::Ptr context;
        // The identity file: empty when the identity came from the settings.
        std::string identityFile;
        // Whether the identity file was made anew.
        bool identityMade = false;
        // When identityMade replaced a certificate that could still be read
        // (an expired or nearly expired one): that certificate (PEM), whose
        // trust the new one should take over; else empty.
        std::string replacedCertificate;
        // The certificate presented (PEM), unless it came from VOVEDUZ.pem.
        std::string certificate;
    };

    // Days before its expiry that the service's own certificate is renewed.
    static constexpr int RENEW_DAYS = 30;

    static const char* const CIPHERS;  // the TLS 1.2 suites
    static const char* const GROUPS;   // the key exchange groups, the preferred first

    // TLS 1.2 at least, TLS 1.2 suites limited to CIPHERS, key exchange by
    // GROUPS, one session ticket per handshake, no renegotiation and no
    // compression; every context of the service gets this.
    static void restrict(Poco::Net::Context& context);

    // Builds the context and installs it as the default server context of
    // Poco's SSLManager. Called once, before the listening socket exists.
    static Made init(const TlsIdentity& fallback);

    // The context as `init` builds it, with the per-user identity in `identityFolder`.
    static Made createContext(const std::string& identityFolder, const TlsIdentity& fallback);

    // A server context for a certificate and key in PEM; throws
    // Poco::Net::SSLContextException when they cannot be read or do not match.
    static Poco::Net::Context::Ptr contextFromPem(const std::string& certPem, const std::string& keyPem,
                                                  const std::string& publicKeyPem = std::string());

    // The per-user folder of the generated identity (ends with "/").
    static std::string defaultIdentityFolder();

    // Reads the identity kept in `folder`, or makes and stores a new one when
    // there is none or it is unusable (unreadable, mismatched or expired).
    // Returns true when a new identity was made; `replaced` (when given) is
    // then the certificate it replaced, if that could still be read, else empty.
    static bool loadOrCreateIdentity(const std::string& folder, std::string& certPem, std::string& keyPem,
                                     std::string* replaced = nullptr);

    // A new self-signed certificate for "localhost" (ECDSA P-256, names
    // DNS:localhost and IP:127.0.0.1) with its unencrypted private key. An
    // identity stored earlier with an RSA key is still loaded as it is.
    static void generateIdentity(std::string& certPem, std::string& keyPem);

    // The certificate the service presents: its expiry as YYYY-MM-DD (UTC),
    // empty before init. Safe from any thread.
    static std::string expiryDate();

    // Renews the service's own certificate (not one from VOVEDUZ.pem or the
    // settings) when it expires within RENEW_DAYS of `now`: a new identity
    // is made, stored, and presented to every connection from now on.
    // Returns true when it did; `oldCertificate` is then the certificate it
    // replaced (PEM). Throws when the new identity cannot be stored (the old
    // one stays in use).
    static bool renewIfDue(std::time_t now, std::string& oldCertificate);

    // The expiry of a PEM certificate (false when it cannot be read).
    static bool notAfter(const std::string& certPem, std::time_t& when);
    // `when` as YYYY-MM-DD (UTC).
    static std::string day(std::time_t when);

    static const char* const CERT_FILE;  // names inside the identity folder
    static const char* const KEY_FILE;
};
