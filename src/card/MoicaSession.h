#pragma once

// The service's hold on the card kit: loads the card's PKCS#11 module into
// the process, opens the card session on a reader with or without the PIN,
// and counts PIN logins so that nested users of one object share one login.
//
// The kit handle has one PKCS#11 session for the whole process, so card work
// is serialised: an open card session holds the card lock from its login to
// its matching logout, and a card request holds CardLock around all of its
// card work. Building a MoicaSession does not take the card lock, so requests
// that never touch the card are not held up by one that does.
//
// One object belongs to the thread that made it (the lock it holds is a
// thread's lock).

#include <mutex>
#include <string>

#include "card/CardKit.h"

class MoicaSession {
public:
    // The kit handle: the loaded module and its one card session.
    static CardKit::Handle p11;
    // Path the module was first loaded from, and its library description.
    // Written only by the first successful load, before any other session
    // object can exist, so a thread that holds a MoicaSession reads them
    // safely; other threads use libraryName() / libraryDescription().
    static std::string _p11Name;
    static std::string _p11Desc;

    static const char* const DEFAULT_MODULE_NAME;    // "libHicos_p11v1.dylib"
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
    // session object (which keeps the module loaded while the lock is held).
    class CardLock {
    public:
        explicit CardLock(MoicaSession& session);
        CardLock(const CardLock&) = delete;
        CardLock& operator=(const CardLock&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> _lock;
    };

    // Loads the module when no object holds it; throws "ES0008" when that
    // fails and `slot` is not -1 (the reader listing tolerates a missing
    // module).
    explicit MoicaSession(int slot);
    ~MoicaSession();
    MoicaSession(const MoicaSession&) = delete;
    MoicaSession& operator=(const MoicaSession&) = delete;

    // Session without PIN. The kit's code: 0 opened; 0xDA000100 when a session
    // is already open on this thread (that one stays and is used).
    unsigned long login();
    // Closes the session this object opened with login(); the kit's code.
    unsigned long logout();
    // Counted PIN login: 0, or throws "EM0072".."EM0078".
    int login(const std::string& pin);
    // Counted logout; the last one closes the session.
    void logout(const std::string& pin);

    int getSlot() const { return slot; }
    int getLoginCount() const { return loginCount; }
    // The module's identifier of the reader at position `slot` of the reader
    // list; the position itself when the list does not have it.
    CK_SLOT_ID slotId() const;

private:
    static int libOpened;

    int loginCount = 0;
    int slot;
    bool _holdsModule = false;
    bool _plainSession = false;  // opened by login()
    bool _pinSession = false;    // opened by login(pin)
    int _cardHolds = 0;  // levels of the card lock this object holds

    void holdCard();
    void releaseCard();
};
