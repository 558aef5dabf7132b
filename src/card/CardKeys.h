#pragma once

// The card as a key source. Built for one reader (a position of the reader
// list), it reads the card's certificates once; then it signs and decrypts on
// the card after a PIN login, and verifies, encrypts and hashes in the host.
// The object is the description of the card's signature certificate.
//
// Hashes are chosen as a kit hash code or an OpenSSL NID, each of its own
// type (HashChoice), so that no number is read as the other.

#include <memory>
#include <optional>
#include <string>

#include "base/Owned.h"
#include "card/CardCache.h"
#include "card/CardKit.h"
#include "card/ReaderList.h"
#include "pki/X509Parser.h"

class CardSession;

class CardKeys : public X509Parser {
public:
    // The card's two pairs, as flags: which certificates (and keys) a
    // request relies on.
    enum Pair : int { SIGNATURE_PAIR = 1, ENCIPHERMENT_PAIR = 2 };

    // The hash of card work: a kit hash code, or the OpenSSL NID of a
    // certificate signature algorithm, hashed with the kit's code for it
    // (sha1WithRSAEncryption, sha256WithRSAEncryption; others are refused).
    // CERTIFICATES_OWN stands for the NID of the certificate in use.
    struct HashChoice {
        // Implicit: a kit code is a choice as it stands.
        HashChoice(CardKit::Hash kitCode) : code(kitCode) {}
        static HashChoice ofNid(int nid) {
            HashChoice choice(CardKit::Hash::CERTIFICATES_OWN);
            choice.nid = nid;
            return choice;
        }
        CardKit::Hash code;
        // With CERTIFICATES_OWN: this NID instead of the certificate's.
        std::optional<int> nid;
    };

    // Reads the card of the reader at position `slot` of the current reader
    // list. Raises "EM0066" when `slot` is not a reader position, "EM0008"
    // when the reader has no card id, or holds another card than the list
    // says, or none. `session`'s access is bound to that reader and card:
    // its later logins open on the same card whatever other requests
    // refresh, and refuse another. Every card operation of this object runs
    // in `session`, which must outlive it. The certificates of a card that
    // stays in its reader are read only once (CardCache); a card renewed in
    // place keeps its serial number and label, so what is kept is confirmed
    // against the card's keys before it is used (confirm, privateKey).
    CardKeys(int slot, CardSession& session);
    // The same for a reader record the caller already holds (the one its
    // checks resolved); null raises "EM0066".
    CardKeys(ReaderList::Record reader, int slot, CardSession& session);
    ~CardKeys();
    CardKeys(const CardKeys&) = delete;
    CardKeys& operator=(const CardKeys&) = delete;

    // Makes sure that the certificates of `pairs` that this object keeps are
    // still the card's: each pair's key object under the certificate's id
    // (found in the session, opened without a PIN unless it is open) must
    // have the certificate's public key. When one does not, the card
    // was renewed in place: what was kept of it goes, and the card is read
    // again in that session. Nothing is asked when the certificates were
    // read by this request. Raises "EM0008" when the reader no longer holds
    // the card.
    void confirm(int pairs);
    // The card's private key of the signature (or encipherment) pair, found
    // in the session, which the caller has logged in with the PIN. It always
    // belongs to the certificate this object holds: a key that no longer
    // matches the kept certificate has the card read again (once). Null when
    // the card has no such key.
    CardKit::KeyPtr privateKey(bool signature);

    // Appends the raw signature; returns its length (0 when the card did not
    // sign). Logs the session in with `pin` unless it is; PIN failures throw
    // their codes.
    int sign(const std::string& data, std::string& out, const std::string& pin, const HashChoice& hash);
    // The same with a key found by privateKey, in the session that found it.
    int sign(const std::string& data, std::string& out, const CardKit::Key& key, const HashChoice& hash);
    // A null certificate means the card's signature certificate. The check
    // runs in the host: with the kit's hash codes when the session could be
    // opened, else with OpenSSL's names of them.
    bool verify(const std::string& data, const std::string& signature, X509* cert, const HashChoice& hash);
    // RSA PKCS#1 v1.5 in the host; a null key means the card's encipherment
    // certificate. Throws "EM0071" (encryption failed, e.g. data too long)
    // or "EM0077" (no encipherment certificate).
    int encrypt(const std::string& data, std::string& out, EVP_PKEY* publicKey);
    // Decrypts on the card; appends the plaintext and returns its length, or
    // 0 when nothing could be decrypted. Logs the session in with `pin`
    // unless it is; PIN failures throw their codes.
    int decrypt(const std::string& data, std::string& out, const std::string& pin);
    // The same with a key found by privateKey (null: the card has none).
    int decrypt(const std::string& data, std::string& out, const CardKit::Key* key);
    // Host digest; appends the raw digest and returns its length.
    int digest(const std::string& data, std::string& out, const HashChoice& hash);

    // The host's name of the hash that goes with the certificate signature
    // algorithm `nid`: "SHA1" for sha1WithRSAEncryption, else "SHA256".
    static std::string hashNameOfNid(int nid);
    // Public keys of the two certificates, owned by this object; null when
    // the card lacks the certificate.
    EVP_PKEY* getSignPublicKey();
    EVP_PKEY* getKeyxPublicKey();

    // A key whose private operations run on the card: the session is logged
    // in with `pin` unless it is, and must stay so around the whole use of
    // the key. Null when the card has no such key; PIN failures throw their
    // codes.
    ossl::PkeyPtr getSignerPrivateKey(const std::string& pin);
    ossl::PkeyPtr getCipherPrivateKey(const std::string& pin);

    X509* signCert() const { return _signCert.get(); }
    X509* keyxCert() const { return _keyxCert.get(); }
    // Every certificate of the card plus the two above.
    X509_STORE* certStore() const { return _certStore.get(); }
    // Every certificate object of the card.
    STACK_OF(X509) * certList() const { return _certList.get(); }
    const ReaderList::Reader& reader() const { return *_reader; }
    int readerPosition() const { return _slot; }

    ossl::X509Ptr _signCert;
    ossl::X509Ptr _keyxCert;
    ossl::PkeyPtr _signPublicKey;
    ossl::PkeyPtr _keyxPublicKey;
    // This request's copy of the reader record; another request's refresh
    // does not take it away.
    ReaderList::Record _reader;
    int _slot;
    ossl::StorePtr _certStore;
    ossl::X509StackPtr _certList;

private:
    struct CardContents;
    // What was read of the card, shared with later requests on it.
    CardCache::ContentsPtr _contents;
    // The contents were read from the card by this request (not kept).
    bool _readHere = false;
    // Read again because the kept ones no longer matched: at most once.
    bool _readAgain = false;
    CardSession& _session;
    // Reads the card's certificates in the session's open PKCS#11 session,
    // keeps them for later requests, and takes them for this object.
    void readAgain();
    void adopt(CardCache::ContentsPtr contents);
    // The CKA_ID of a kept certificate; false when none is recorded.
    bool idOf(X509* cert, std::string& id) const;
    // The card's signature or encipherment key in the session.
    CardKit::Rc findKey(bool signature, CardKit::KeyPtr& key) const;
    CardKeys(CardContents contents, CardSession& session);
    static CardContents readCard(ReaderList::Record reader, int slot, CardSession& session);

    // What a hash choice comes to for one certificate: the kit's code (none
    // when the kit has none for the NID) and the number the logs show (the
    // NID when chosen by NID).
    struct ResolvedHash {
        std::optional<CardKit::Hash> kit;
        bool byNid;
        int nid;
        long shown() const { return byNid ? nid : static_cast<long>(*kit); }
    };
    static ResolvedHash resolve(const HashChoice& hash, X509* cert);
    // The host's name of a resolved hash.
    static std::string hashName(const ResolvedHash& hash);
    // The card's signature or encipherment key for OpenSSL work.
    ossl::PkeyPtr cardKey(const std::string& pin, bool signature);
};
