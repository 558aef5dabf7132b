#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pki/Pkcs12File.h"
#include "pki/UserEntry.h"

// A key store user's PKCS#12 files as one request's key source: the signing
// (authentication) file, the encipherment file when the user has a second
// one, and, for a rewrite, the user's rewrite lock. KeySource holds it as one
// of its alternatives; it never touches the card.
//
// Members go in reverse order of declaration: the files first, the rewrite
// lock after them.
struct ServiceContext;

class FileKeySource {
public:
    // Opens the signing file of `owner` with `pin`, and the encipherment
    // file when `encipherment` asks for it (the signing file itself when both
    // paths are equal). With `rewrite` the user's rewrite lock is taken
    // before any file is read and held until this object goes. Wrong
    // passwords count against `requester`. Raises "EM0014" without a user,
    // and the key store's codes.
    FileKeySource(ServiceContext& context, const UserEntryPtr& owner, const std::string& pin,
                  bool encipherment, bool rewrite, const std::string& requester);
    FileKeySource(const FileKeySource&) = delete;
    FileKeySource& operator=(const FileKeySource&) = delete;

    X509* signingCertificate() const { return _signing->certificate(); }
    // Null when not opened.
    X509* enciphermentCertificate() const { return _encipherment ? _encipherment->certificate() : nullptr; }
    // The signing file's other certificates.
    STACK_OF(X509) * chain() const { return _signing->certificateList(); }
    EVP_PKEY* signingKey() const { return _signing->privateKey(); }
    EVP_PKEY* enciphermentKey() const { return _encipherment ? _encipherment->privateKey() : nullptr; }
    // The user keeps a second file for encipherment.
    bool enciphermentApart() const { return static_cast<bool>(_separateEncipherment); }

    // The user's own partner file.
    std::string partnerFilePath() const { return _user->tpPath(); }
    // The user's partner file for an edit; a failure without a code of its
    // own is "EM0014".
    std::unique_ptr<Pkcs12File> openPartnerFileForEdit() const;

    // The signing certificate may sign now and chains to a certificate of
    // `partners`. Raises the certificate reader's codes.
    void checkSigner(const std::string& label, STACK_OF(X509) * partners) const;
    // Whether `signature` over `data` verifies with the signing certificate,
    // which must be valid and chain to a certificate of `partners` (raises
    // the certificate reader's codes when not).
    bool verifies(const std::string& data, const std::string& signature, const std::string& label,
                  STACK_OF(X509) * partners) const;
    // Every file opened takes `password`; all are written together, crash
    // or not, never one under each password.
    void changePassword(const std::string& password);

private:
    const KeyStoreFolder& _store;
    std::shared_ptr<std::mutex> _rewriteMutex;
    std::unique_lock<std::mutex> _rewriteLock;
    UserEntryPtr _user;
    std::unique_ptr<Pkcs12File> _signing;
    std::unique_ptr<Pkcs12File> _separateEncipherment;
    Pkcs12File* _encipherment = nullptr;
};
