#pragma once

#include <string>

#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"

struct Call;

// Checks of the request fields. A check that refuses its field records the
// refusal in the reply (its code replaces an earlier one, its message is
// added) and returns false or an empty value; what a check finds is returned
// to the service, never left behind in the call.

// What "slot" names once checked: a reader position for the card, or a user
// of the key store (the entry is null for the card).
struct Slot {
    bool valid = false;
    int position = -1;
    UserEntryPtr user;
    explicit operator bool() const { return valid; }
};

bool checkRequestType(Call& call);
// For services that work with key files only: "type" "2" is refused with
// "EM0008" before any reader is touched.
bool checkFileSource(Call& call);
// Throws "ES0008" when the card's module cannot be loaded for a reader position.
Slot checkSlot(Call& call);
// checkSlot's card half: the slot is a reader position.
Slot checkCardSlot(Call& call);
bool checkData(Call& call);
bool checkPin(Call& call);
// The partner "remoteDn" names (by serial number); null when refused.
PartnerEntryPtr checkRemoteDn(Call& call);
bool checkSignature(Call& call);
bool checkCipherData(Call& call);
// The hash algorithm "algo" asks for, in its one spelling ("sha1",
// "sha256"), or empty for the signing certificate's own; false when refused.
bool checkAlgorithm(Call& call, std::string& algorithm);
bool checkReferenceId(Call& call);
bool checkCert(Call& call);
bool checkNewPin(Call& call);
