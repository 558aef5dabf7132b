#pragma once

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Owned.h"

namespace Poco {
class Logger;
}
class PartnerNames;
// What one version of a file without a secret holds (defined with the class).
struct PlainFileContent;

// The key store folder (one sub-folder per user with the user's PKCS#12 key
// files, and the partner file "TP.pfx") and the PKCS#12 files in it.
//
// One class serves three kinds of object, each filling only its own fields:
//  - an opened file (getP12Instance): key, certificate, certificate list,
//    certificate store, password, path;
//  - a user entry (getAllUsers): auth, conf and partner paths, user name;
//  - a partner entry (getAllTpCert): partner file path, certificate, public
//    key and the fields the listings show.
//
// Scans build a new immutable list and publish it; the caller keeps the
// snapshot it got for the whole request, so an index taken into it stays
// valid while other requests rescan.
//
// Nothing that another account could have changed is used, as ssh treats
// ~/.ssh: a key store folder, user folder, key file, partner file or record
// of deleted partners that belongs to another account (root aside) or that
// its group or everyone may write is refused with "EM0068", and the console
// and the log name it and the fix.
class PKCS12KeyStore {
public:
    using Entry = std::shared_ptr<const PKCS12KeyStore>;
    using List = std::vector<Entry>;
    using ListPtr = std::shared_ptr<const List>;

    PKCS12KeyStore();
    ~PKCS12KeyStore();
    PKCS12KeyStore(const PKCS12KeyStore&) = delete;
    PKCS12KeyStore& operator=(const PKCS12KeyStore&) = delete;

    // ---- key store folder ----------------------------------------------
    // The folder is the home folder with "morvessa" appended, unless a folder
    // was set here (configuration, tests); an empty path restores the default.
    static void setKeyStoreFolder(const std::string& path);
    static std::string keyStoreFolder();
    // Refusals of what others may change also go to this log (the
    // service's), besides the console; none when null.
    static void setWarningLog(Poco::Logger* log);

    // Whether pages may import into and delete from the partner file
    // (setting KeyStore.partnerEdits: "pages", or "off" where the
    // administrator manages the file). Pages may until told otherwise.
    static void setPartnerEditsByPages(bool allowed);
    static bool partnerEditsByPages();
    // Exactly one candidate: the key store folder, with `sub1` appended as a
    // further folder and `sub2` as a relative path when they are not empty.
    static std::vector<std::string> findApplicationDataPath(const std::string& sub1 = std::string(),
                                                            const std::string& sub2 = std::string());

    // ---- scans ---------------------------------------------------------
    // Rebuild the user list / partner list, publish it and return it. Throw
    // "EM0020" when the partner file is missing and cannot be provisioned;
    // the partner scan also throws the codes of getP12Instance, the user
    // scan "EM0068" when others may change the key store folder.
    //
    // The walk of the key store folder is kept while the folder stays as it
    // was (its device, inode, times; a version changed within the last
    // seconds is walked again, as its times may not yet tell a later change
    // apart); what each user folder holds is looked at on every scan. The
    // partner list is made once per version of the partner file: while that
    // stands, every scan returns the same list.
    static ListPtr getAllUsers();
    static ListPtr getAllTpCert();
    // Walks of the key store folder done by this process so far.
    static unsigned long folderWalkCount();
    // The lists published by the latest scans (empty before any scan).
    static ListPtr fileList();
    static ListPtr tpList();

    // Copies "TP.pfx" from the working folder (or its parent) to `target`
    // when the partner file is missing. Throws "EM0020" when there is none.
    // Holds tpFileMutex() and copies only when `target` is still missing, so
    // a copy never replaces a partner file that another request just wrote.
    // A candidate is copied only when it is a regular file (not a link),
    // owned by this user or root and writable by no one else; others are
    // skipped with a console line naming them.
    static void provisionPartnerFile(const std::string& target);
    // Reads a provisioning candidate under those rules: 0, or ENOENT when
    // there is none, or another errno; `refusal` says why a file that exists
    // may not be used.
    static int readPartnerSource(const std::string& path, std::string& content, std::string& refusal);

    // The partner file of the key store folder itself, for requests that
    // name no user (the card): the folder is made (owner-only) when missing
    // and the partner file provisioned. Returns its path. Throws "EM0020",
    // "EM0096", or a plain exception when the folder cannot be made.
    static std::string preparePartnerFile();

    // Every writer of the partner file (imports, deletes, logins,
    // provisioning) holds this lock from opening the file until its last
    // write, so that two requests never lose each other's edits. Readers do
    // not need it: every write replaces the file whole. Recursive, because a
    // writer's own scans may provision.
    static std::recursive_mutex& tpFileMutex();
    // A lock for the key files of one user (named by its folder): a
    // rewrite opens, changes and writes them under it, so two rewrites of
    // one user never interleave while other users' requests go on.
    static std::shared_ptr<std::mutex> userFileMutex(const std::string& userFolder);

    // ---- opened files ----------------------------------------------------
    // Opens a PKCS#12 file. Throws "EM0004", "EM0068", "EM0069", "EM0043",
    // "EM0006", and with a non-empty password "EM0025", "EM0070", "EM0044".
    // Never returns null.
    //
    // A file without a secret (empty password, no key: the partner file) is
    // decrypted once per version: its certificates and a store of them are
    // kept, and handed out again while the file's device, inode, size,
    // modification and change times stay as they were (and after each of
    // our own writes). A version written within the last seconds is read
    // and compared byte for byte, since its time stamps may not yet tell a
    // rewrite apart; after that an unchanged file is not read at all. Each
    // caller gets its own certificate list to edit; the store is shared,
    // read-only, until the caller adds to it.
    //
    // Files larger than MAX_FILE_SIZE are neither read (EM0043, their size
    // named on the console) nor written (EM0031).
    static std::unique_ptr<PKCS12KeyStore> getP12Instance(const std::string& path,
                                                          const std::string& password);
    static constexpr long long MAX_FILE_SIZE = 16LL * 1024 * 1024;
    // Real partner certificates are a few KB; imports refuse larger ones
    // (DER size).
    static constexpr int MAX_PARTNER_CERTIFICATE_SIZE = 16 * 1024;
    // PKCS#12 decryptions, and file reads by getP12Instance, done by this
    // process so far.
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
    bool savePKCS12(const std::string& path, const std::string& friendlyName);
    // Writes every opened file of `files` back to its own path with its
    // current password and an empty friendly name, each after a backup copy
    // (backupFile), as one change: after a crash at any moment the next open
    // of any of them finds either all old files or all new ones (a password
    // change never leaves one file under the new password and another under
    // the old). Throws "EM0031" when a file cannot be built and "EM0096" when
    // a backup or the change cannot be written; the files are then as they
    // were. A path that is a symbolic link stays one: the file it names is
    // replaced, wherever it lies, and the backup is made beside the link.
    static void saveTogether(const std::vector<PKCS12KeyStore*>& files);
    // Finishes or undoes the changes that a crash left half done in the key
    // store folder, its users' folders and the folders that their key files'
    // links (and the partner file's) lead to, and removes the temporary files
    // of interrupted writes (see AtomicFile::recover). Opening a file does
    // the same for its folder, and the folder its link leads to, the first
    // time.
    static void recoverKeyStore();
    bool addTrustCert(X509* certificate);
    bool removeTrustCert(X509* certificate);

    // `out` becomes `path` + "." + local time stamp (14 digits).
    static bool backupPath(const std::string& path, std::string& out);
    // Copies `source` to `target` (replaced atomically, owner-only). False
    // when anything failed; the target is then left as it was.
    static bool copyfile(const std::string& source, const std::string& target);
    // Copies `path` to a new backup file named by backupPath, never
    // replacing an existing file: when that name is taken (a second backup in
    // the same second) "-1", "-2", ... is appended. `backup` receives the
    // name used (or tried last). False when no copy could be made.
    static bool backupFile(const std::string& path, std::string& backup);

    // ---- listings (JSON text appended to `out`) ---------------------------
    std::string& toJson(std::string& out) const;    // user entry
    std::string& toTpJson(std::string& out) const;  // partner entry
    // Fresh scan, then render what that scan found.
    static std::string& listToJson(std::string& out);
    static std::string& listTpToJson(std::string& out, const std::string& usage);
    // Render a given snapshot (the one a request scanned).
    static std::string& listToJson(std::string& out, const List& users);
    static std::string& listTpToJson(std::string& out, const std::string& usage, const List& partners);
    static std::string& listUserTpToJson(std::string& out, STACK_OF(X509) * certificates);
    static std::string& listUserTpToJson(std::string& out, const std::vector<X509*>& certificates);

    // ---- names of partners -----------------------------------------------------
    // The record of certificates deleted from the partner file at `tpPath`:
    // "TP-deleted.pem" beside it (PEM certificates, in the order deleted).
    static std::string deletedRecordPath(const std::string& tpPath);
    // Adds `certificate` to that record unless it is there. False when the
    // record is full (MAX_DELETED_PARTNERS certificates, or MAX_FILE_SIZE
    // bytes); throws "EM0096" when it cannot be written, and the codes of
    // reading it (see partnerNames). Call with tpFileMutex() held.
    static bool keepDeleted(const std::string& tpPath, X509* certificate);
    static constexpr size_t MAX_DELETED_PARTNERS = 10000;
    // Opened partner file: which certificates may carry the names of its
    // certificates and of those deleted from it. Made once per version of
    // both files and shared while this file is as it was opened. Throws
    // "EM0068" when others may change the record of deleted partners,
    // "EM0069" when it cannot be read and "EM0043" when it is damaged.
    std::shared_ptr<const PartnerNames> partnerNames() const;
    // Opened file without a secret, not edited since it was opened: what
    // stands for its version (the same while the file stays as it was, for
    // every request); null otherwise. Made for keeping what is derived from
    // a version (a rendered listing) as long as that version is in use.
    std::shared_ptr<const void> version() const;

    // ---- getters -----------------------------------------------------------
    // Opened file: the file's path. Partner entry: the partner file's path.
    const std::string& path() const { return _path; }
    const std::string& password() const { return _password; }
    void setPassword(const std::string& password);
    EVP_PKEY* privateKey() const { return _privateKey.get(); }
    EVP_PKEY* publicKey() const { return _publicKey.get(); }
    X509* certificate() const { return _cert.get(); }
    // The file's other certificates; never null for an opened file.
    STACK_OF(X509) * certificateList() const { return _certList.get(); }
    // The file's certificates in a store, made on first use from the list
    // as it is then; for an unedited file without a secret, one store per
    // version shared with other requests until addTrustCert: only read it.
    X509_STORE* store() const;
    int signatureAlgorithm() const { return _sigAlg; }
    PKCS12* pkcs12() const { return _p12.get(); }

    // User entry
    const std::string& authPath() const { return _authPath; }
    const std::string& confPath() const { return _confPath; }
    const std::string& tpPath() const { return _tpPath; }
    const std::string& userName() const { return _userName; }
    // Why the user's folder is not used (others may change it); empty when
    // it is. Such a user is not listed, and opening its files fails.
    const std::string& refusal() const { return _refusal; }

    // Partner entry
    const std::string& subjectRevLine() const { return _subjectRevLine; }
    const std::string& subjectCN() const { return _subjectCN; }
    const std::string& serialHex() const { return _serialHex; }
    const std::string& notBefore() const { return _notBefore; }
    const std::string& notAfter() const { return _notAfter; }
    bool isCA() const { return _isCA; }
    bool dataEncipherment() const { return _dataEncipherment; }
    bool digitalSignature() const { return _digitalSignature; }

    // Tests only: every atomic write stops half way and reports failure, as a
    // full disk would.
    static void failWritesForTesting(bool fail);

private:
    static ListPtr publish(ListPtr list, bool partners);
    // Partner entries of `certificates` (of the partner file `tp`), skipping
    // serial numbers in `seen` and adding those taken.
    static ListPtr partnerEntries(const std::string& tp, STACK_OF(X509) * certificates,
                                  std::set<std::string>& seen);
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
    std::shared_ptr<const PlainFileContent> _content;
    bool _edited = false;  // a certificate was added or removed since opening
    std::string _path;

    std::string _authPath, _confPath, _tpPath, _userName, _refusal;

    std::string _subjectRevLine, _subjectCN, _serialHex, _notBefore, _notAfter;
    bool _isCA = false, _dataEncipherment = false, _digitalSignature = false;
};
