#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

// Everything one PKCS#12 file holds, as the program that wrote it laid it
// out: its safes in order, every bag in them (keys, certificates, CRLs,
// secret keys, nested safes) with all of its attributes (friendlyName,
// localKeyId and whatever else the producer put there), and how hard the
// password made each part to guess.
//
// A key file is rewritten from this, so that a new password loses nothing
// another program put in the file and never protects it less than before:
// every private key is encrypted anew with AES-256-CBC under PBKDF2 with
// HMAC-SHA-256, every encrypted safe likewise, and the MAC is HMAC-SHA-256;
// each with at least DEFAULT_ITERATIONS, and with the file's own count of
// that kind when it was higher. Older algorithms (RC2, 3DES, SHA-1 MACs)
// and keys that were not encrypted at all come back in that form.
//
//   Pkcs12Content content(*p12, oldPassword, path);   // raises "EM0031"
//   content.followCertificates(certificate, others);
//   std::string der = content.encode(newPassword);     // raises "EM0031"
class Pkcs12Content {
public:
    // The iteration count PBKDF2 and the MAC get at least.
    static constexpr int DEFAULT_ITERATIONS = PKCS12_DEFAULT_ITER;

    // How hard each kind of password use is to repeat: the highest
    // iteration count among the file's encrypted keys (key bags and secret
    // key bags), among its encrypted safes, and of its MAC; 0 where the
    // file has none of that kind.
    struct Strength {
        long keys = 0, safes = 0, mac = 0;
    };

    // Reads every safe and bag of `p12`, decrypting what `password` protects
    // (the password the file was opened with). Raises "EM0031" with
    // "建立憑證失敗", and a console line naming `path` and what stands in
    // the way, when the file holds something that could not be written back
    // whole: a safe not protected by the password (public-key privacy), a
    // secret bag of a kind it does not know, an unknown key derivation.
    Pkcs12Content(const PKCS12& p12, const std::string& password, const std::string& path);
    ~Pkcs12Content();
    Pkcs12Content(const Pkcs12Content&) = delete;
    Pkcs12Content& operator=(const Pkcs12Content&) = delete;

    // What the file had.
    const Strength& original() const { return _original; }
    // What encode() writes: each count at least DEFAULT_ITERATIONS.
    Strength written() const;

    // The file's X.509 certificates become exactly `certificate` and
    // `others` (as the key store holds them after adding or removing
    // certificates): a certificate bag stays, with its attributes, while
    // one of those certificates is still to be matched by it; a certificate
    // left unmatched gets a new bag (its alias and key id as attributes).
    void followCertificates(X509* certificate, STACK_OF(X509) * others);

    // Gives `name` as friendlyName to the first key bag holding `key` and to
    // the first bag of `certificate`: replacing their own when `replace`,
    // otherwise only where they carry none.
    void nameKeyAndCertificate(EVP_PKEY* key, X509* certificate, const std::string& name, bool replace);

    // The DER of the whole content under `password`. Raises "EM0031" with
    // "建立憑證失敗" when OpenSSL cannot build it.
    std::string encode(const std::string& password) const;

    struct Bag;
    struct Safe;

private:
    std::string _path;
    std::vector<Safe> _safes;
    Strength _original;
};
