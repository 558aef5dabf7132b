#pragma once

#include <memory>
#include <string>

#include "base/Owned.h"
#include "card/CardKeys.h"
#include "card/CardSession.h"
#include "card/ReaderList.h"
#include "pki/Pkcs12File.h"

// The card as one request's key source: the card read in the request's card
// session, and the private keys found on it under the request's one PIN
// login. KeySource holds it as one of its alternatives.
//
// Members go in reverse order of declaration: the keys found under the
// login first, then the card; the session itself belongs to KeySource and
// outlives this object.
class CardKeySource {
public:
    // Reads the card at reader position `slot` of `readers` (the list the
    // request's checks resolved; the current list when null) in `session`,
    // which keeps `pin` (wiped once used) for the card's private keys.
    //
    // A card renewed in place keeps its serial number and label, so before
    // the work uses anything of it: the private keys of the pairs in `keys`
    // (CardKeys::Pair flags) are found with the PIN, and the other pairs in
    // `pairs` are confirmed without it; a key that no longer belongs to the
    // kept certificate has the card read again. PIN failures raise their
    // codes here.
    CardKeySource(CardSession& session, const ReaderList::ListPtr& readers, int slot, const std::string& pin,
                  int pairs, int keys);
    ~CardKeySource();
    CardKeySource(const CardKeySource&) = delete;
    CardKeySource& operator=(const CardKeySource&) = delete;

    // The reader's card type.
    const std::string& label() const { return _card->reader().cardType; }
    X509* signingCertificate() const { return _card->signCert(); }
    X509* enciphermentCertificate() const { return _card->keyxCert(); }
    // Every certificate object of the card.
    STACK_OF(X509) * certificates() const { return _card->certList(); }
    // The subject line of the signature certificate, which names the holder.
    std::string holderName() const { return _card->subjectRevLine(); }

    // The key store folder's own partner file when it exists; empty when it
    // does not (a card request makes and copies nothing to read one).
    static std::string partnerFilePath(const KeyStoreFolder& store);
    // The key store folder's partner file for an edit, made from the
    // packaged one when missing; a failure without a code of its own is
    // "EM0084".
    static std::unique_ptr<Pkcs12File> openPartnerFileForEdit(const KeyStoreFolder& store);

    // A raw signature on the card with the signature certificate's own hash;
    // empty when the card signed nothing. Logs in with the PIN when not yet.
    std::string sign(const std::string& data);
    // Decrypted with the encipherment key; empty when nothing could be
    // decrypted (the card's texts went to the console).
    std::string decrypt(const std::string& cipher);
    // Whether `signature` over `data` verifies with the signature certificate.
    bool verifies(const std::string& data, const std::string& signature);
    // `data` enciphered in the host for the encipherment certificate.
    std::string encipher(const std::string& data);
    // The digest with the signature certificate's own hash, and that hash's name.
    std::string digest(const std::string& data, std::string& algorithm);
    // A key whose private operations run on the card, logged in with the
    // request's PIN until this object goes; null when the card has none.
    EVP_PKEY* key(bool signature);

private:
    // The card's private key of one pair, found once per request under the
    // request's one PIN login (made here when not yet); null without one.
    const CardKit::Key* rawKey(bool signature);

    CardSession& _session;
    std::unique_ptr<CardKeys> _card;
    CardKit::KeyPtr _signKey, _keyxKey;
    bool _signKeySought = false, _keyxKeySought = false;
    ossl::PkeyPtr _signingKey, _enciphermentKey;
};
