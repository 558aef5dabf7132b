#pragma once

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Owned.h"
#include "pki/FileVersion.h"
#include "pki/PartnerEntry.h"

class KeyStoreFolder;
class PartnerNames;

// The certificates of a file without a secret (the partner file, the record
// of deleted partners), with a certificate store of them built once. Shared
// by every request that opens that version of the file and never changed
// once made: each request copies the list, and edits its own copy of the
// store. What is derived from the version is made on first use and kept
// with it.
struct PlainFileContent {
    std::vector<ossl::X509Ptr> certificates;
    // A certificate store of them, made on first use.
    mutable std::once_flag storeMade;
    mutable ossl::StorePtr store;

    // The partner scan of this version.
    mutable std::once_flag entriesMade;
    mutable PartnerListPtr entries;
    // Who may carry the names of these certificates, and the version of the
    // record of deleted partners that went into it (null: there was none).
    mutable std::mutex namesLock;
    mutable std::shared_ptr<const PartnerNames> names;
    mutable std::shared_ptr<const PlainFileContent> namesDeleted;
};
using PlainFileContentPtr = std::shared_ptr<const PlainFileContent>;

// What this process knows of the versions of files without a secret: the
// partner files and their records of deleted partners, each decrypted or
// parsed once per version, and that record itself.
//
// A version is known by its stamps (FileVersion). While it is recent its
// stamps may not yet tell a later one apart, so its bytes are kept and
// compared; once settled, matching stamps are enough and the file is not
// read at all.
class PartnerFileCache {
public:
    struct Kept {
        FileVersion version;
        bool settled = false;
        std::string bytes;  // empty once settled
        PlainFileContentPtr content;
    };
    using KeptPtr = std::shared_ptr<const Kept>;

    // What is kept of `path`; null when nothing is.
    static KeptPtr kept(const std::string& path);
    // Keeps `content` as the content of `path` in `version`, read (or
    // written) at `lookedAt` with these `bytes`.
    static void keep(const std::string& path, const FileVersion& version, const timespec& lookedAt,
                     const std::string& bytes, PlainFileContentPtr content);
    static void forget(const std::string& path);
    // After our own write of a file without a secret, what we wrote is what
    // the next request would decrypt: it is kept as is, once the file read
    // back holds our bytes (no one replaced it meanwhile).
    static void keepWritten(const std::string& path, const std::string& der, STACK_OF(X509) * certificates);
    // Held while a new version of a file without a secret is decrypted, so
    // that what is made from a version is made once.
    static std::mutex& parseLock();

    // `certificates` in a new content.
    static PlainFileContentPtr contentOf(STACK_OF(X509) * certificates);
    static std::vector<X509*> certificatesOf(const PlainFileContentPtr& content);

    // ---- the record of deleted partners ----------------------------------
    // The record of certificates deleted from the partner file at `tpPath`:
    // "TP-deleted.pem" beside it (PEM certificates, in the order deleted).
    static std::string deletedRecordPath(const std::string& tpPath);
    // That record, one version read and parsed once like the partner file
    // itself; null when there is none. `bytes`, when given, receives the
    // record's text (and the file is read for it). Throws "EM0068" when
    // others may change it, "EM0069" when it cannot be read and "EM0043"
    // when it is damaged.
    static PlainFileContentPtr deletedRecord(const KeyStoreFolder& store, const std::string& tpPath,
                                             std::string* bytes = nullptr);
    // Adds `certificate` to that record unless it is there. False when the
    // record is full (MAX_DELETED_PARTNERS certificates, or the key file
    // size bound); throws "EM0096" when it cannot be written, and the codes
    // of deletedRecord. Takes the partner file's lock.
    static bool keepDeleted(const KeyStoreFolder& store, const std::string& tpPath, X509* certificate);
    static constexpr size_t MAX_DELETED_PARTNERS = 10000;
};
