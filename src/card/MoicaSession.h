#pragma once

// The service's hold on the card kit: loads the card's PKCS#11 module into
// the process, opens the card session on a reader with or without the PIN,
// and counts PIN logins so that nested users of one object share one login.
//
// The kit handle has one PKCS#11 session for the whole process, so card work
// is serialised: an open card session holds the card lock from its login to
// its matching logout, and a card request holds CardLock around all of its
// card work. CardLock is the only place the lock is taken. Building a
// MoicaSession does not take it, so requests that never touch the card are
// not held up by one that does.
//
// Code below the session reaches the kit through kit(), never through the
// process-wide handle directly.
//
// One object belongs to the thread that made it (the lock it holds is a
// thread's lock).

#include <memory>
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
    // session object (which keeps the module loaded while the lock is held).
    class CardLock {
    public:
        explicit CardLock(MoicaSession& session);
        CardLock(const CardLock&) = delete;
        CardLock& operator=(const CardLock&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> _lock;
    };

    // A counted PIN login for one scope: login(pin) now, logout(pin) when it
    // goes, whatever leaves the scope.
    class PinLogin {
    public:
        PinLogin(MoicaSession& session, const std::string& pin) : _session(session), _pin(pin) {
            _session.login(pin);
        }
        ~PinLogin() { _session.logout(_pin); }
        PinLogin(const PinLogin&) = delete;
        PinLogin& operator=(const PinLogin&) = delete;

    private:
        MoicaSession& _session;
        const std::string& _pin;
    };

    // A session without PIN for one scope; closed when it goes if this scope
    // opened it (an already open session is used and left open).
    class PlainLogin {
    public:
        explicit PlainLogin(MoicaSession& session) : _session(session), _code(session.login()) {}
        ~PlainLogin() {
            if (_code == 0) _session.logout();
        }
        PlainLogin(const PlainLogin&) = delete;
        PlainLogin& operator=(const PlainLogin&) = delete;
        // The kit's code of the login: 0 opened, CardKit::SESSION_EXISTS, or a failure.
        unsigned long code() const { return _code; }

    private:
        MoicaSession& _session;
        unsigned long _code;
    };

    // Loads the module when no object holds it; throws "ES0008" when that
    // fails and `slot` is not -1 (the reader listing tolerates a missing
    // module).
    explicit MoicaSession(int slot);
    // A session that opens on the module's slot `slotId` (the reader record's
    // identifier), not on a position of the reader list.
    MoicaSession(int slot, CK_SLOT_ID slotId);
    ~MoicaSession();
    MoicaSession(const MoicaSession&) = delete;
    MoicaSession& operator=(const MoicaSession&) = delete;

    // Session without PIN. The kit's code: 0 opened; 0xDA000100 when a session
    // is already open on this thread (that one stays and is used);
    // CardKit::CARD_CHANGED when the reader no longer holds the bound card.
    unsigned long login();
    // Closes the session this object opened with login(); the kit's code.
    unsigned long logout();
    // Counted PIN login: 0, or throws "EM0072".."EM0078" (or "EM0006" for a
    // wrong PIN of which no count of tries left is known); "EM0008" when the
    // reader no longer holds the bound card (the PIN never reaches another).
    int login(const std::string& pin);
    // Counted logout; the last one closes the session.
    void logout(const std::string& pin);

    int getSlot() const { return slot; }
    int getLoginCount() const { return loginCount; }
    // The kit handle this session holds loaded.
    CardKit::Handle& kit() const { return p11; }
    // From now on sessions open on the module's slot `id`: a request binds
    // its session to the reader whose card it read, so a reader list
    // refreshed by another request meanwhile cannot move it to another reader.
    void bindSlot(CK_SLOT_ID id);
    // The bound slot identifier; else `slot` taken as one.
    CK_SLOT_ID slotId() const;
    // From now on sessions open only on this card: the one whose
    // certificates the request has read.
    void bindCard(const CardKit::CardId& card);

private:
    static int libOpened;

    // Raises the code and message of a refused PIN login: the kit's code,
    // the module's deviceError (the card's status word, 0 without one) and
    // the token's PIN flags after the refusal.
    [[noreturn]] static void raiseRefusal(unsigned long rc, unsigned long deviceError,
                                          unsigned long pinFlags);

    int loginCount = 0;
    int slot;
    bool _holdsModule = false;
    bool _plainSession = false;  // opened by login()
    bool _pinSession = false;    // opened by login(pin)
    bool _bound = false;
    CK_SLOT_ID _slotId = 0;
    bool _cardBound = false;
    CardKit::CardId _card;
    // The card, held while a session this object opened is open.
    std::unique_ptr<CardLock> _plainHold, _pinHold;
};
