#pragma once

// The card readers that the card's PKCS#11 module reports (one reader per
// slot) and the card in each.
//
// The process-wide list is published as an immutable snapshot: a refresh
// builds a new list and swaps it in, so a request that took the list (or one
// record of it) keeps a valid copy while other requests refresh.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "card/CardKit.h"

class CardAccess;

class ReaderList {
public:
    // One reader (one slot of the module) and the card in it.
    struct Reader {
        std::string readerName;  // slot description, at most 64 characters
        std::string serial;      // token serial number; empty without a card
        std::string cardType;    // not known from PKCS#11: empty
        std::string label;       // token label; empty without a card
        std::string atr;         // not known from PKCS#11: empty
        CK_SLOT_ID slotId = 0;   // the module's identifier of the slot
        bool hasCard = false;    // a card is in the reader

        // The card of this record as the module named it; empty texts without one.
        CardKit::CardId card() const {
            return hasCard && !serial.empty() ? CardKit::CardId{serial, label} : CardKit::CardId();
        }
        // Appends this record's JSON object to `out`.
        std::string& toJson(std::string& out) const;
    };
    using Record = std::shared_ptr<const Reader>;
    using List = std::vector<Record>;
    using ListPtr = std::shared_ptr<const List>;

    // Rebuilds the list from the module's slots and returns it. Raises
    // "EM0066" when the slot listing fails (the kit's code goes to the error
    // list) and when there is no slot. The access only has to keep the
    // module loaded.
    static ListPtr refresh(CardAccess& access);
    // The current list (empty before the first refresh); never null.
    static ListPtr current();

    // Appends the JSON array of the current list (or of `list`) to `out`.
    static std::string& toJson(std::string& out);
    static std::string& toJson(const List& list, std::string& out);

private:
    static ListPtr _current;
};
