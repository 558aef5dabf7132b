#pragma once

// The service's hold on the card kit: loads the card's PKCS#11 module into
// the process, and names the reader (slot) and the card that this request's
// card sessions open on. The PKCS#11 sessions themselves, and the PIN login,
// belong to CardSession.
//
// One module per process: the kit handle (the loaded module and its one
// PKCS#11 session) is process-wide, and stays loaded while any CardAccess is
// alive. Because that handle has one session for the whole process, card work
// is serialised: a CardSession holds the card (CardLock) for its whole life,
// and a card request holds one around all of its card work. Building a
// CardAccess does not take the card, so requests that never touch the card
// are not held up by one that does.
//
// Code below reaches the kit through kit(), never through the process-wide
// handle directly. One object belongs to the thread that made it (the card
// lock is a thread's lock).

#include <memory>
#include <mutex>
#include <string>

#include "card/CardKit.h"

class CardAccess {
public:
    // The process's kit handle, for looking at (whether a session is open).
    static const CardKit::Handle& processKit() { return kitHandle; }

    // "p11-kit-proxy.so" (found by the system's library search); on macOS
    // "libHicos_p11v1.dylib".
    static const char* const DEFAULT_MODULE_NAME;
    static const char* const DEFAULT_MODULE_FOLDER;  // "/usr/local/lib/"
    static const char* const LOCAL_MODULE_FOLDER;    // "./lib/"

    // Where the module is looked for (configuration keys Card.moduleFolder and
    // Card.moduleName). Takes effect at the next load.
    static void configure(const std::string& folder, const std::string& name);
    static std::string moduleFolder();
    static std::string moduleName();
    // The file the next load would use: "./lib/<name>" when it exists, else
    // "<folder><name>" when it exists, else the bare name for the system's
    // library search.
    static std::string modulePath();
    // Live objects that hold the module loaded.
    static int opened();
    // Copies of the texts above, safe from any thread.
    static std::string libraryName();
    static std::string libraryDescription();

    // Holds the card for one request's whole card work. Requires a live
    // CardAccess (which keeps the module loaded while the lock is held).
    class CardLock {
    public:
        explicit CardLock(CardAccess& access);
        CardLock(const CardLock&) = delete;
        CardLock& operator=(const CardLock&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> _lock;
    };

    // Loads the module when no object holds it; throws "ES0008" when that
    // fails and `slot` is not -1 (the reader listing tolerates a missing
    // module).
    explicit CardAccess(int slot);
    // Card sessions open on the module's slot `slotId` (the reader record's
    // identifier), not on a position of the reader list.
    CardAccess(int slot, CK_SLOT_ID slotId);
    ~CardAccess();
    CardAccess(const CardAccess&) = delete;
    CardAccess& operator=(const CardAccess&) = delete;

    int readerPosition() const { return slot; }
    // The kit handle this object holds loaded.
    CardKit::Handle& kit() const { return kitHandle; }
    // From now on card sessions open on the module's slot `id`: a request binds
    // its session to the reader whose card it read, so a reader list
    // refreshed by another request meanwhile cannot move it to another reader.
    void bindSlot(CK_SLOT_ID id);
    // The bound slot identifier; else `slot` taken as one.
    CK_SLOT_ID slotId() const;
    // The bound card; null when none is bound.
    const CardKit::CardId* boundCard() const { return _cardBound ? &_card : nullptr; }
    // From now on card sessions open only on this card: the one whose
    // certificates the request has read.
    void bindCard(const CardKit::CardId& card);

private:
    // The kit handle: the loaded module and its one card session.
    static CardKit::Handle kitHandle;
    // Path the module was first loaded from, and its library description.
    // Written only by the first successful load, before any other access
    // object can exist, so a thread that holds a CardAccess reads them
    // safely; other threads use libraryName() / libraryDescription().
    static std::string loadedPath;
    static std::string loadedDescription;
    static int libOpened;

    int slot;
    bool _holdsModule = false;
    bool _bound = false;
    CK_SLOT_ID _slotId = 0;
    bool _cardBound = false;
    CardKit::CardId _card;
};
