#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/Owned.h"
#include "card/CardAccess.h"
#include "card/CardKeys.h"
#include "card/CardSession.h"
#include "card/ReaderList.h"
#include "pki/PartnerNames.h"
#include "pki/Pkcs12File.h"
#include "pki/UserEntry.h"
#include "services/CardKeySource.h"
#include "services/FileKeySource.h"

struct ServiceContext;

// The steps of the key source whose failure a service may report with a
// code of its own.
enum class KeyStep {
    SIGNING,       // sign() made no signature ("EM0015")
    PARTNER_FILE,  // the partner file does not open (the key store's codes)
};

// Replaces the code of one step's failure for one service; the new failure
// carries the step's own messages, then `message`.
struct Recode {
    KeyStep step;
    const char* from;  // the step's code that is replaced; null for any
    const char* code;
    const char* message;
};

// A digest made with the key source's signing certificate.
struct KeyDigest {
    std::string value;      // raw bytes; empty when nothing was hashed
    std::string algorithm;  // the hash's name as the answer shows it
    const char* engine;     // which side hashed, as the answer shows it
};

// What one key-using request has opened: the card library session and then
// one of two key sources, the card or the user's key files. Services ask it
// for what they need (certificates, keys, a signature, a decryption, the
// trust anchors) and never which source it is.
//
// Members go in reverse order of declaration: the partner file and the key
// source (keys and logins first, then the key files or the card, the user's
// rewrite lock after the files), then the card session and the card library
// session last.
class KeySource {
public:
    // Key files a service needs besides the signing (authentication) file,
    // and REWRITE for a service that writes the user's files back: the
    // user's rewrite lock is then held from before the files are opened
    // until the request ends.
    enum Files { SIGNING = 0, ENCIPHERMENT = 1, PARTNER = 2, REWRITE = 4 };

    // Opens from the key store and card of `context`. `requester`: whom
    // wrong passwords and PINs count against (the page's origin, empty for
    // the local programs).
    explicit KeySource(ServiceContext& context, std::string requester = std::string())
        : _context(context), _requester(std::move(requester)) {}
    ~KeySource();
    KeySource(const KeySource&) = delete;
    KeySource& operator=(const KeySource&) = delete;

    // Opens the card library session of a card request, which takes the
    // card for the whole request so that no other request's card work
    // interleaves with its own. Raises "ES0008" when the card's module cannot
    // be loaded. Key file requests open none.
    void openLibrary(int slot);

    // Opens the card at reader position `slot` of `readers` (the list the
    // request's checks resolved; the current list when null) as the key
    // source; the label becomes the reader's card type. `pin` goes to the
    // card session, which keeps it (wiped once used) for the card's private
    // keys. All card work of the request stays on that reader. Before the
    // work uses anything of the card, the private keys of the pairs in
    // `keys` (CardKeys::Pair flags) are found with the PIN and the other
    // pairs in `pairs` are confirmed without it (a card renewed in place is
    // read again). PIN failures raise their codes here. `recodes`: the
    // running service's own codes for the failures of some steps.
    void openCard(const ReaderList::ListPtr& readers, int slot, const std::string& pin, int pairs, int keys,
                  std::vector<Recode> recodes);

    // Opens the signing file of `owner` (the entry the slot check chose) with
    // `pin` as the key source, and the encipherment file and the partner file
    // when `files` asks for them. The encipherment file is the signing file
    // itself when both paths are equal. Raises "EM0014" without a user, and
    // the key store's codes (or what `recodes` say).
    void openFiles(const UserEntryPtr& owner, const std::string& pin, int files, std::vector<Recode> recodes);

    // Handed to every certificate description the service makes.
    const std::string& label() const { return _label; }

    // The signing (authentication) certificate; null when there is none.
    X509* signingCertificate() const;
    // The encipherment certificate: the card's, or the encipherment file's
    // (the signing file's when the user has one file). Null when absent or
    // not opened.
    X509* enciphermentCertificate() const;
    // The encipherment pair is a pair of its own: always on the card; for
    // key files when the user keeps a second file (a one-file user has no
    // encipherment certificate to describe and no key for envelopes).
    bool enciphermentApart() const;
    // The certificates beside the signing certificate: the card's, or the
    // signing file's other certificates. Never null once opened.
    STACK_OF(X509) * chain() const;
    // The certificate a bare signature's answer carries for its verifier:
    // the card's signing certificate, which a page cannot read otherwise;
    // null for key files.
    X509* certificateForVerifier() const;

    // The partner file's certificates, every one of them (opened with
    // PARTNER or by the calls below that need it); null otherwise.
    STACK_OF(X509) * partnerCertificates() const;
    // The partner file that logging in adds the user's certificates to,
    // opened afresh for the edit: for key files the user's own (a failure
    // without a code of its own is "EM0014"); for the card the key store
    // folder's, made when missing ("EM0084").
    std::unique_ptr<Pkcs12File> openPartnerFileForEdit() const;

    // A signer is believed only when its certificate chains to a trust
    // anchor of the user: a certificate of the partner file (for the card,
    // when there is one) or, on the card, a CA certificate the card holds.
    // Gathers them (opening the partner file when needed); call before
    // letGo.
    void gatherTrustAnchors();
    // What gatherTrustAnchors found; null before, which trusts nothing.
    STACK_OF(X509) * trustAnchors() const { return _trustAnchors.get(); }
    // Which certificates may carry the names of the partner file's
    // certificates and of those deleted from it, for the chain checks of
    // signers that come with a signature (a signer copying a partner's name
    // is refused). Opens the partner file when needed; raises the key
    // store's codes.
    const PartnerNames* partnerNames();
    // Work that needs nothing more of the key source than its label, trust
    // anchors, partner file and partner names (verifying someone else's
    // signature) lets the source go early: the card's keys, logins and
    // session go now, so other requests' card work need not wait for ours.
    void letGo();

    // The signer as services show it: the subject line of the signing
    // certificate, last name entry first.
    std::string signerName() const;
    // Whom an envelope to this user is addressed to, as services show it:
    // the encipherment certificate's subject for key files; on the card the
    // signing certificate's, which names the card's holder.
    std::string receiverName() const;

    // Key files only: the signing certificate may sign now and chains to a
    // certificate of the partner file. Raises the certificate reader's codes.
    void checkSigner() const;
    // The signing certificate may sign now (key usage, validity) on either
    // source; key files are also checked as checkSigner does.
    void checkSigningCertificate() const;

    // A PKCS#1 v1.5 signature over `data` with the signing key and the hash
    // of the signing certificate's own algorithm; on the card after a PIN
    // login. Raises "EM0015" when nothing was signed, or what the recodes say.
    std::string sign(const std::string& data);
    // Whether `signature` over `data` verifies with the signing certificate.
    // Key files also require that certificate to be valid and to chain to the
    // partner file (raising the certificate reader's codes when not).
    bool verifiesOwnSignature(const std::string& data, const std::string& signature);
    // `data` hashed with the signing certificate's own hash: on the card
    // named after that hash; key files report `named` (the algorithm the
    // request named).
    KeyDigest digest(const std::string& data, const std::string& named);
    // `data` enciphered for the card's encipherment certificate (RSA
    // PKCS#1 v1.5, in the host); the card only.
    std::string encipher(const std::string& data);
    // `cipher` decrypted with the card's encipherment key (empty when
    // nothing could be decrypted; the card's texts went to the console);
    // the card only.
    std::string decrypt(const std::string& cipher);

    // Private keys for OpenSSL work (CMS, XML, envelopes). A card key stays
    // logged in with the request's PIN until this object goes. Null when the
    // source has no such key; PIN failures raise their codes.
    EVP_PKEY* signingKey();
    EVP_PKEY* enciphermentKey();

    // Key files only: every file opened takes the new password, and all are
    // written together (never one under each password).
    void changePassword(const std::string& password);

private:
    // Opens the partner file unless it is open, or known to be absent for
    // the card. Raises the key store's codes, or what the recodes say.
    void openPartner();
    // Runs `step`; a ServiceError it raises leaves with the code the recodes
    // give for `which`, if any.
    template <typename Step>
    void recoding(KeyStep which, Step&& step);
    CardKeySource* card();
    const CardKeySource* card() const;
    const FileKeySource* files() const;
    FileKeySource* files();
    // The alternative a card-only (or files-only) call needs; a service that
    // names the wrong key source is a programming error.
    CardKeySource& cardOnly(const char* what);
    FileKeySource& filesOnly(const char* what);

    ServiceContext& _context;
    const std::string _requester;
    std::vector<Recode> _recodes;
    std::string _label = "UNKNOWN";
    std::unique_ptr<CardAccess> _access;
    // A card request's one card session: it holds the card until the request
    // ends (or letGo), and logs out and closes when it goes.
    std::unique_ptr<CardSession> _cardSession;
    // No source before an open call, and again after letGo.
    std::variant<std::monostate, CardKeySource, FileKeySource> _source;
    std::unique_ptr<Pkcs12File> _partner;
    // A card request found no partner file: its answer stays the same after
    // the card is let go.
    bool _noPartnerFile = false;
    ossl::X509StackPtr _trustAnchors;
    std::shared_ptr<const PartnerNames> _partnerNames;
};
