#pragma once

#include <memory>
#include <string>

#include "card/MoicaImpl.h"
#include "card/MoicaSession.h"
#include "pki/PKCS12KeyStore.h"

// What one key-using request has opened: the card library session and then
// either the card or the user's key files. Members are released in reverse
// order of declaration, so the key files and the card go first and the card
// library session last.
class KeySource {
public:
    // Key files a service needs besides the signing (authentication) file.
    enum Files { SIGNING = 0, ENCIPHERMENT = 1, PARTNER = 2 };

    KeySource() = default;
    KeySource(const KeySource&) = delete;
    KeySource& operator=(const KeySource&) = delete;

    // Opens the card library session. A card request also takes the card for
    // the whole request, so that no other request's card work interleaves
    // with its own. Throws "ES0008" when a card request cannot load the
    // card's module.
    void openLibrary(bool card, int slot);

    // Reads the card at reader position `slot`; the label becomes the
    // reader's card type.
    void openCard(int slot);

    // Opens the user's signing file with `pin`, and the encipherment file and
    // the partner file when `files` asks for them. The encipherment file is
    // the signing file itself when both paths are equal. Throws the key
    // store's codes.
    void openFiles(const PKCS12KeyStore::Entry& user, const std::string& pin, int files);

    bool isCard() const { return static_cast<bool>(card); }

    std::unique_ptr<MoicaSession> session;
    std::unique_ptr<MoicaSession::CardLock> cardLock;
    // Handed to every certificate description the service makes.
    std::string label = "UNKNOWN";
    std::unique_ptr<MoicaImpl> card;
    PKCS12KeyStore::Entry user;
    std::unique_ptr<PKCS12KeyStore> signing;
    std::unique_ptr<PKCS12KeyStore> separateEncipherment;
    PKCS12KeyStore* encipherment = nullptr;
    std::unique_ptr<PKCS12KeyStore> partner;
};
