#pragma once

// A card's private key as an OpenSSL key: the public half is an ordinary RSA
// key, while the private operations (PKCS#1 v1.5 signing of a DigestInfo and
// decryption) are sent to the card through the kit. So CMS signing, CMS
// decryption and digest-signing can use a key that never leaves the card.
//
// The card session that found the key must stay open (and logged in) while
// the key is used; the key is still safe to free after it has closed.

#include "base/Owned.h"
#include "card/CardKit.h"

class CardKey {
public:
    // Wraps the card key; the result owns it. Null when `key` is null, has no
    // RSA public half, or OpenSSL refuses.
    static ossl::PkeyPtr wrap(CardKit::KeyPtr key);
};
