#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Owned.h"
#include "pki/PartnerFileCache.h"

class KeyStoreFolder;
class PartnerNames;

// One opened PKCS#12 file of the key store: a user's key file (key,
// certificate, the other certificates) or the partner file (certificates
// only, no secret). Owns what it decoded; the password is wiped when it
// goes.
class Pkcs12File {
public:
    ~Pkcs12File();
    Pkcs12File(const Pkcs12File&) = delete;
    Pkcs12File& operator=(const Pkcs12File&) = delete;

    // Opens a PKCS#12 file. Throws "EM0004", "EM0068", "EM0069", "EM0043",
    // "EM0006", and with a non-empty password "EM0025", "EM0070", "EM0044".
    // Never returns null.
    //
    // A file without a secret (empty password, no key: the partner file) is
    // decrypted once per version (PartnerFileCache): its certificates and a
    // store of them are kept, and handed out again while the file's device,
    // inode, size, modification and change times stay as they were (and
    // after each of our own writes). A version written within the last
    // seconds is read and compared byte for byte, since its time stamps may
    // not yet tell a rewrite apart; after that an unchanged file is not read
    // at all. Each caller gets its own certificate list to edit; the store
    // is shared, read-only, until the caller adds to it.
    //
    // Files larger than MAX_FILE_SIZE are neither read (EM0043, their size
    // named on the console) nor written (EM0031).
    //
    // Wrong passwords count against `requester` (PasswordGuard): the page's
    // origin, empty for the local programs and the service's own opens.
    // The file belongs to `store`: its folder's rules apply, wrong passwords
    // count in its guard, and its writes meet its faults.
    static std::unique_ptr<Pkcs12File> open(const KeyStoreFolder& store, const std::string& path,
                                            const std::string& password,
                                            const std::string& requester = std::string());
    static constexpr long long MAX_FILE_SIZE = 16LL * 1024 * 1024;
    // Real partner certificates are a few KB; imports refuse larger ones
    // (DER size).
    static constexpr int MAX_PARTNER_CERTIFICATE_SIZE = 16 * 1024;
    // PKCS#12 decryptions, and file reads by open, done by this process so
    // far.
    static unsigned long parseCount();
    static unsigned long readCount();

    // Writes key, certificate and certificate list with the current password
    // to `path`, replacing the file atomically (owner-only permissions).
    // Throws "EM0031" or "EM0096"; on failure the old file stays as it was.
    //
    // A file opened with its private key is written back whole (see
    // Pkcs12Content): every key, certificate, CRL and secret key it held,
    // each bag with its own attributes, the certificates following the
    // certificate list's edits; protected with AES-256-CBC and PBKDF2-HMAC-
    // SHA-256 and a SHA-256 MAC, with the file's own iteration counts where
    // they were higher than Pkcs12Content::DEFAULT_ITERATIONS. The friendly
    // name goes to the key and certificate the service uses: a given one
    // replaces theirs, the certificate's common name (or "Morvessa") is
    // given only where they carry none. What was written is read back with
    // the new password and must give the same key and certificate. A file
    // that cannot be carried over whole (Pkcs12Content) is refused with
    // "EM0031". Files without a key (the partner file) are written from
    // their certificate list.
    void save(const std::string& path, const std::string& friendlyName);
    // Writes every opened file of `files` back to its own path with its
    // current password and an empty friendly name, each after a backup copy
    // (KeyFileBackup::make), as one change: after a crash at any moment the
    // next open of any of them finds either all old files or all new ones
    // (a password change never leaves one file under the new password and
    // another under the old). Throws "EM0031" when a file cannot be built
    // and "EM0096" when a backup or the change cannot be written; the files
    // are then as they were. A path that is a symbolic link stays one: the
    // file it names is replaced, wherever it lies, and the backup is made
    // beside the link.
    static void saveTogether(const std::vector<Pkcs12File*>& files);

    // Adds to / removes from the certificate list. False for a null
    // certificate, and for one the list does not hold.
    bool addTrustCert(X509* certificate);
    bool removeTrustCert(X509* certificate);

    // Opened partner file: which certificates may carry the names of its
    // certificates and of those deleted from it. Made once per version of
    // both files and shared while this file is as it was opened. Throws the
    // codes of PartnerFileCache::deletedRecord.
    std::shared_ptr<const PartnerNames> partnerNames() const;
    // File without a secret, not edited since it was opened: what stands
    // for its version (the same while the file stays as it was, for every
    // request); null otherwise. Made for keeping what is derived from a
    // version (a rendered listing) as long as that version is in use.
    std::shared_ptr<const void> version() const;
    // The shared content of that version, edited or not; null for a file
    // with a secret.
    const PlainFileContentPtr& sharedContent() const { return _content; }

    const std::string& path() const { return _path; }
    const std::string& password() const { return _password; }
    void setPassword(const std::string& password);
    EVP_PKEY* privateKey() const { return _privateKey.get(); }
    EVP_PKEY* publicKey() const { return _publicKey.get(); }
    X509* certificate() const { return _cert.get(); }
    // The file's other certificates; never null.
    STACK_OF(X509) * certificateList() const { return _certList.get(); }
    // The file's certificates in a store, made on first use from the list
    // as it is then; for an unedited file without a secret, one store per
    // version shared with other requests until addTrustCert: only read it.
    X509_STORE* store() const;
    int signatureAlgorithm() const { return _sigAlg; }
    PKCS12* pkcs12() const { return _p12.get(); }

private:
    Pkcs12File() = default;

    // The DER encoding of this file with its current password; throws "EM0031".
    std::string encoded(const std::string& friendlyName) const;
    // A file without a key: its certificate list (and `name`) in a new file.
    std::string fromCertificateList(const std::string& name) const;

    ossl::Pkcs12Ptr _p12;
    std::string _password;
    // The password _p12 was opened with, which a rewrite reads it with after
    // setPassword.
    std::string _openedWith;
    ossl::PkeyPtr _privateKey, _publicKey;
    int _sigAlg = -1;
    ossl::X509Ptr _cert;
    ossl::X509StackPtr _certList;
    mutable ossl::StorePtr _store;
    bool _storeShared = false;  // the store is the version's, shared with other opened files
    // The version this file was opened from, when it has no secret.
    PlainFileContentPtr _content;
    bool _edited = false;  // a certificate was added or removed since opening
    std::string _path;
    const KeyStoreFolder* _keyStore = nullptr;  // whence it was opened; outlives the file
};
