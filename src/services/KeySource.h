#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Owned.h"
#include "card/CardAccess.h"
#include "card/CardKeys.h"
#include "card/CardSession.h"
#include "pki/Pkcs12File.h"
#include "pki/UserEntry.h"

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

// What one key-using request has opened: the card library session and then
// either the card or the user's key files. Services ask it for what they
// need (the signing certificate and key, the encipherment certificate and
// key, the chain, a raw signature) without caring which source it is.
//
// Members are released in reverse order of declaration, so keys and logins
// go first, then the key files and the card, and the card library session
// last.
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

    // Opens the card library session. A card request also takes the card for
    // the whole request, so that no other request's card work interleaves
    // with its own. Raises "ES0008" when a card request cannot load the
    // card's module.
    void openLibrary(bool card, int slot);

    // Reads the card at reader position `slot` of `readers` (the list the
    // request's checks resolved; the current list when null); the label
    // becomes the reader's card type. `pin` goes to the card session, which
    // keeps it (wiped once used) for the card's private keys. All card work
    // of the request stays on that reader.
    //
    // A card renewed in place keeps its serial number and label, so before
    // the work uses anything of it: the private keys of the pairs in `keys`
    // (CardKeys::Pair flags) are found with the PIN, and the other pairs
    // in `pairs` are confirmed without it; a key that no longer belongs to
    // the kept certificate has the card read again. PIN failures raise their
    // codes here.
    void openCard(const ReaderList::ListPtr& readers, int slot, const std::string& pin,
                  int pairs = CardKeys::SIGNATURE_PAIR | CardKeys::ENCIPHERMENT_PAIR, int keys = 0);

    // Opens the signing file of `owner` (the entry the slot check chose) with
    // `pin`, and the encipherment file and the partner file when `files` asks
    // for them. The encipherment file is the signing file itself when both
    // paths are equal. Raises "EM0014" without a user, and the key store's codes.
    void openFiles(const UserEntryPtr& owner, const std::string& pin, int files);

    bool isCard() const { return static_cast<bool>(card); }
    // Handed to every certificate description the service makes.
    const std::string& label() const { return _label; }

    // The signing (authentication) certificate; null when the card has none.
    X509* signingCertificate() const;
    // The encipherment certificate: the card's, or the encipherment file's
    // (the signing file's when the user has one file). Null when absent or
    // not opened.
    X509* enciphermentCertificate() const;
    // The certificates beside the signing certificate: the card's, or the
    // signing file's other certificates. Never null once opened.
    STACK_OF(X509) * chain() const;
    // The partner file's certificates, every one of them (opened with
    // PARTNER or openPartner); null otherwise.
    STACK_OF(X509) * partnerCertificates() const;
    // Opens the partner file unless it is open: the user's for key files,
    // the key store folder's own for the card when it exists (the card
    // makes and copies nothing: without one, none is open). Raises the key
    // store's codes, or what `recodes` say.
    void openPartner();

    // A signer is believed only when its certificate chains to a trust
    // anchor of the user: a certificate of the partner file (for the card,
    // when there is one) or, on the card, a CA certificate the card holds.
    // Gathers them (opening the partner file when needed); call while the
    // card is still open.
    void gatherTrustAnchors();
    // What gatherTrustAnchors found; null before, which trusts nothing.
    STACK_OF(X509) * trustAnchors() const { return _trustAnchors.get(); }
    // Which certificates may carry the names of the partner file's
    // certificates and of those deleted from it, for the chain checks of
    // signers that come with a signature (a signer copying a partner's name
    // is refused). Opens the partner file when needed; raises the key
    // store's codes.
    const PartnerNames* partnerNames();
    // The signer as services show it: the subject line of the signing
    // certificate, last name entry first.
    std::string signerName() const;

    // Key files only: the signing certificate may sign now and chains to a
    // certificate of the partner file. Raises the certificate reader's codes.
    void checkSigner() const;
    // The signing certificate may sign now (key usage, validity) on either
    // source; key files are also checked as checkSigner does.
    void checkSigningCertificate() const;

    // A PKCS#1 v1.5 signature over `data` with the signing key and the hash
    // of the signing certificate's own algorithm; on the card after a PIN
    // login. Raises "EM0015" when nothing was signed, or what `recodes` say.
    std::string sign(const std::string& data);
    // The card only: `cipher` decrypted with the encipherment key (empty when
    // nothing could be decrypted; the card's texts went to the console).
    std::string cardDecrypt(const std::string& cipher);

    // Private keys for OpenSSL work (CMS, XML, envelopes). A card key stays
    // logged in with the request's PIN until this object goes. Null when the
    // source has no such key; PIN failures raise their codes.
    EVP_PKEY* signingKey();
    EVP_PKEY* enciphermentKey();

    std::unique_ptr<CardAccess> access;
    // A card request's one card session: it holds the card for the whole
    // request, and logs out and closes when the request ends.
    std::unique_ptr<CardSession> cardSession;
    // Held by a rewrite of the user's files; released after everything else.
    std::shared_ptr<std::mutex> rewriteMutex;
    std::unique_lock<std::mutex> rewriteLock;
    std::unique_ptr<CardKeys> card;
    UserEntryPtr user;
    std::unique_ptr<Pkcs12File> signing;
    std::unique_ptr<Pkcs12File> separateEncipherment;
    Pkcs12File* encipherment = nullptr;
    std::unique_ptr<Pkcs12File> partner;
    // The running service's own codes for the failures of some steps.
    std::vector<Recode> recodes;

private:
    EVP_PKEY* cardKey(bool signature);
    // The card's private key of one pair, found once per request under the
    // request's one PIN login (made here when not yet); null without one.
    const CardKit::Key* cardRawKey(bool signature);
    // Runs `step`; a ServiceError it raises leaves with the code `recodes`
    // give for `which`, if any.
    template <typename Step>
    void recoding(KeyStep which, Step&& step);

    ServiceContext& _context;
    const std::string _requester;
    std::string _label = "UNKNOWN";
    CardKit::KeyPtr _cardSignKey, _cardKeyxKey;
    bool _cardSignKeySought = false, _cardKeyxKeySought = false;
    ossl::PkeyPtr _cardSigningKey, _cardEnciphermentKey;
    ossl::X509StackPtr _trustAnchors;
    std::shared_ptr<const PartnerNames> _partnerNames;
    // A card request found no partner file: its answer stays the same after
    // the card is let go.
    bool _noPartnerFile = false;
};
