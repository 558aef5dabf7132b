#pragma once

// What the service keeps of the card in each reader while that card stays
// in it: its certificates, read once. A real card answers each certificate
// read with slow exchanges, while the module tells which card is in a
// reader (serial number and label) without touching it, so every request
// checks that the card is still the same and reads it again only when not.
//
// The kept contents never change once made; requests share them.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Owned.h"
#include "card/CardKit.h"

class CardCache {
public:
    // The certificates of one card.
    struct Contents {
        CardKit::CardId card;
        ossl::X509Ptr signCert;  // null when the card has none
        ossl::X509Ptr keyxCert;
        // The key ids to look for, in order: "SIGN" ("KEYX"), then the
        // CKA_ID of the certificate found by its key usage when that differs.
        std::vector<std::string> signKeyIds, keyxKeyIds;
        // Every certificate object of the card, with its CKA_ID.
        std::vector<std::pair<std::string, ossl::X509Ptr>> certs;

        // The certificate with `id` (the public half of that key), or null.
        X509* certWithId(const std::string& id) const;
        // Sorts the certificates of the card the way the kit finds them:
        // CKA_ID "SIGN" ("KEYX"), else the first with the key usage byte.
        static std::shared_ptr<const Contents> make(const CardKit::CardId& card,
                                                    std::vector<CardKit::CertObject> objects);
    };
    using ContentsPtr = std::shared_ptr<const Contents>;

    // The contents kept for the reader `slot` of the module `module` when they
    // belong to `card`; null otherwise.
    static ContentsPtr find(const std::string& module, CK_SLOT_ID slot, const CardKit::CardId& card);
    static void keep(const std::string& module, CK_SLOT_ID slot, ContentsPtr contents);
    // Forgets the reader's card.
    static void drop(const std::string& module, CK_SLOT_ID slot);
    // The module reports `slot` with `card` now (empty texts: no card):
    // what was kept for another card, or for a reader without one, goes.
    static void seen(const std::string& module, CK_SLOT_ID slot, const CardKit::CardId& card);
    // Only the readers of `slots` remain (a reader list without the others).
    static void retain(const std::string& module, const std::vector<CK_SLOT_ID>& slots);
    // How many readers have kept contents.
    static size_t size();
    static void clear();
};
