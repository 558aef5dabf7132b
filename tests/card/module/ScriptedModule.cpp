// A scripted PKCS#11 module for the card tests: readers and card answers that
// a software token cannot give (tries left, a locked card, a PIN of the wrong
// length, no reader, a failing reader listing, odd reader names).
//
// The test sets the scenario through zav_p11_script() (found with dlsym), a
// text of "key=value" lines:
//   slots=N            number of readers (default 1)
//   slotBase=N         module identifier of the first reader (default 0x51A70000)
//   cardI=0|1          a card in reader I (default 1)
//   descI=text         description of reader I
//   labelI=, serialI=  token label and serial number of the card in reader I
//   slotListRv=0xNN    C_GetSlotList fails with this code
//   pin=text           the right PIN (default 123456)
//   pinRange=0|1       report the PIN length range 6..8 (default 1)
//   wrongPinRv=0xNN    C_Login's answer to a wrong PIN (default CKR_PIN_INCORRECT)
//   loginRv=0xNN       C_Login's answer to any PIN
//   failFlags=0xNN     token flags raised by a wrong PIN (count low, final try, locked)
//   tokenFlags=0xNN    token flags from the start
//   deviceError=0xNN   ulDeviceError after a wrong PIN
// zav_p11_count("open"|"login"|"close") counts the calls since the last
// script; zav_p11_last_open_slot() is the reader of the last C_OpenSession.

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ModuleSupport.h"

using p11module::pad;

namespace {

// The settings of one scenario, kept as raw text and converted at each read. Nothing is cached, so
// a script that replaces this one takes effect at the very next call.
struct Script {
    std::map<std::string, std::string> values;

    // A key that is present with an empty value counts as set: "desc0=" gives reader 0 a blank
    // description, not the default one.
    std::string text(const std::string& key, const std::string& fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    // Base 0 lets the prefix choose the radix: "0x31" is 49, "49" is 49, but "010" is 8. The
    // fallback stands in only for a missing key; a value without digits reads as 0.
    unsigned long number(const std::string& key, unsigned long fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::strtoul(it->second.c_str(), nullptr, 0);
    }
};

// The one state of the process, guarded by `lock`. A new script resets the flags, the device error
// and the counts, C_Finalize ends sessions and login, and neither undoes what the other resets.
struct State {
    std::mutex lock;
    Script script;
    bool initialized = false;
    // The open handles; a handle is valid exactly while it is in this set.
    std::set<CK_SESSION_HANDLE> sessions;
    // Starts at 1 because 0 is PKCS#11's invalid handle. It is not reset by C_Finalize or a new
    // script, so a stale handle does not come to name a newer session.
    CK_SESSION_HANDLE nextSession = 1;
    bool loggedIn = false;
    // Token flags collected from wrong PINs. They last until the next script; a right PIN clears
    // `deviceError` but not these.
    CK_FLAGS raisedFlags = 0;
    unsigned long deviceError = 0;
    std::map<std::string, unsigned long> counts;
    CK_SLOT_ID lastOpenSlot = 0;
};

// Built on first use, so a test may set the scenario before the client calls C_Initialize.
State& state() {
    static State s;
    return s;
}

using Lock = std::lock_guard<std::mutex>;

unsigned long slotCount(const Script& s) { return s.number("slots", 1); }
CK_SLOT_ID slotBase(const Script& s) { return s.number("slotBase", 0x51A70000UL); }

// Index of a slot identifier, or -1.
long slotIndex(const Script& s, CK_SLOT_ID id) {
    // The comparison with `base` comes first because the identifiers are unsigned: a smaller `id`
    // would wrap in the subtraction. With slots=2 and the default base, 0x51A70001 gives 1 and
    // 0x51A70002 gives -1.
    const CK_SLOT_ID base = slotBase(s);
    if (id < base || id - base >= slotCount(s)) return -1;
    return static_cast<long>(id - base);
}

// A reader without a cardI line holds a card; only a value that reads as 0 empties it.
bool hasCard(const Script& s, long index) { return s.number("card" + std::to_string(index), 1) != 0; }

CK_RV initialize(CK_VOID_PTR) {
    Lock g(state().lock);
    if (state().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    state().initialized = true;
    return CKR_OK;
}

// Ends sessions and login but leaves script, counts and raised flags alone, so a scenario carries
// on when the client initializes the module again.
CK_RV finalize(CK_VOID_PTR) {
    Lock g(state().lock);
    state().initialized = false;
    state().sessions.clear();
    state().loggedIn = false;
    return CKR_OK;
}

// Takes no lock because the answer is constant and touches no shared state.
CK_RV getInfo(CK_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    pad(info->manufacturerID, sizeof info->manufacturerID, "ZAVorori tests");
    pad(info->libraryDescription, sizeof info->libraryDescription, "ZAV scripted PKCS#11 module");
    return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Lock g(state().lock);
    const Script& s = state().script;
    // The scripted failure comes before any use of `list` or `count`, so both stay untouched when
    // it is returned.
    CK_RV failure = s.number("slotListRv", CKR_OK);
    if (failure != CKR_OK) return failure;
    std::vector<CK_SLOT_ID> ids;
    // Leaving out empty readers does not renumber the others: with slots=3 and card1=0, a listing
    // of readers with cards gives base and base+2.
    for (unsigned long i = 0; i < slotCount(s); ++i)
        if (!tokenPresent || hasCard(s, static_cast<long>(i))) ids.push_back(slotBase(s) + i);
    return p11module::slotList(ids, list, count);
}

CK_RV getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Lock g(state().lock);
    const Script& s = state().script;
    long index = slotIndex(s, id);
    if (index < 0) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    // The field is blank padded without a terminating zero, and a longer descI is cut to fit.
    pad(info->slotDescription, sizeof info->slotDescription,
        s.text("desc" + std::to_string(index), "Scripted Reader " + std::to_string(index)));
    pad(info->manufacturerID, sizeof info->manufacturerID, "ZAVorori tests");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (hasCard(s, index) ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Lock g(state().lock);
    const Script& s = state().script;
    long index = slotIndex(s, id);
    if (index < 0) return CKR_SLOT_ID_INVALID;
    if (!hasCard(s, index)) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    const std::string n = std::to_string(index);
    pad(info->label, sizeof info->label, s.text("label" + n, "SCRIPTED CARD " + n));
    pad(info->manufacturerID, sizeof info->manufacturerID, "ZAVorori tests");
    pad(info->model, sizeof info->model, "scripted");
    // A one-digit index gets a leading zero, so the default serials of readers 3 and 12 end in 03
    // and 12 and have the same length.
    pad(info->serialNumber, sizeof info->serialNumber,
        s.text("serial" + n, "00000000000000" + (n.size() < 2 ? "0" + n : n)));
    // Scripted flags can only be added to the three basic ones. `raisedFlags` belongs to the
    // module, not to a reader, so a wrong PIN shows on the token of each reader.
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED |
                  s.number("tokenFlags", 0) | state().raisedFlags;
    // This changes only what is reported: with pinRange=0 the limits are unavailable, yet C_Login
    // still refuses lengths outside 6..8.
    const bool range = s.number("pinRange", 1) != 0;
    info->ulMinPinLen = range ? 6 : CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = range ? 8 : CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    Lock g(state().lock);
    const Script& s = state().script;
    // Counted before the checks, so refused attempts to open a session count too.
    ++state().counts["open"];
    long index = slotIndex(s, id);
    if (index < 0) return CKR_SLOT_ID_INVALID;
    if (!hasCard(s, index)) return CKR_TOKEN_NOT_PRESENT;
    // PKCS#11 requires this flag in every C_OpenSession call.
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    *session = state().nextSession++;
    state().sessions.insert(*session);
    // Set only on success; a refused call leaves the previous reader in place.
    state().lastOpenSlot = id;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
    Lock g(state().lock);
    ++state().counts["close"];
    // erase() returns how many handles it removed; 0 means the handle is unknown or already
    // closed.
    if (!state().sessions.erase(session)) return CKR_SESSION_HANDLE_INVALID;
    // The login is shared by all sessions and ends with the last of them, as PKCS#11 prescribes.
    if (state().sessions.empty()) state().loggedIn = false;
    return CKR_OK;
}

CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    Lock g(state().lock);
    if (!state().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
    std::memset(info, 0, sizeof *info);
    info->slotID = state().lastOpenSlot;
    info->state = state().loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = state().deviceError;
    return CKR_OK;
}

// The order of the checks decides the answer: handle, forced result, existing login, length, and
// only then the PIN itself.
CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    Lock g(state().lock);
    const Script& s = state().script;
    ++state().counts["login"];
    if (!state().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
    // A forced result bypasses the rest, so it raises no flags and changes neither login nor
    // device error.
    CK_RV forced = s.number("loginRv", CKR_OK);
    if (forced != CKR_OK) return forced;
    if (state().loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    // A PIN of the wrong length is not a wrong try: "12345" returns here before failFlags and
    // deviceError apply. A scripted pin must itself have 6 to 8 bytes to be accepted.
    if (length < 6 || length > 8) return CKR_PIN_LEN_RANGE;
    const std::string right = s.text("pin", "123456");
    // The PIN comes with a length and need not end in a zero byte, hence the explicit size.
    if (std::string(reinterpret_cast<const char*>(pin), length) == right) {
        state().loggedIn = true;
        state().deviceError = 0;
        return CKR_OK;
    }
    // Flags accumulate over wrong tries, while the device error is replaced each time and becomes
    // 0 when the script names none.
    state().raisedFlags |= s.number("failFlags", 0);
    state().deviceError = s.number("deviceError", 0);
    return s.number("wrongPinRv", CKR_PIN_INCORRECT);
}

CK_RV logout(CK_SESSION_HANDLE session) {
    Lock g(state().lock);
    if (!state().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
    if (!state().loggedIn) return CKR_USER_NOT_LOGGED_IN;
    state().loggedIn = false;
    return CKR_OK;
}

// The query is ignored, since a search can find nothing here; only the handle is checked.
CK_RV findInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG) {
    Lock g(state().lock);
    return state().sessions.count(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The scripted card holds no objects.
CK_RV find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR count) {
    *count = 0;
    return CKR_OK;
}

CK_RV findFinal(CK_SESSION_HANDLE) { return CKR_OK; }

// No search hands out an object, so no object handle can be valid.
CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_OBJECT_HANDLE_INVALID;
}

// Built once and shared by all callers. The memset leaves entries not assigned below null, so a
// function that a client starts to call needs its entry here first.
CK_FUNCTION_LIST& functionList() {
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l;
        std::memset(&l, 0, sizeof l);
        l.version.major = 2;
        l.version.minor = 40;
        l.C_Initialize = initialize;
        l.C_Finalize = finalize;
        l.C_GetInfo = getInfo;
        l.C_GetSlotList = getSlotList;
        l.C_GetSlotInfo = getSlotInfo;
        l.C_GetTokenInfo = getTokenInfo;
        l.C_OpenSession = openSession;
        l.C_CloseSession = closeSession;
        l.C_GetSessionInfo = getSessionInfo;
        l.C_Login = login;
        l.C_Logout = logout;
        l.C_FindObjectsInit = findInit;
        l.C_FindObjects = find;
        l.C_FindObjectsFinal = findFinal;
        l.C_GetAttributeValue = getAttributeValue;
        return l;
    }();
    return list;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &functionList();
    return CKR_OK;
}

// Parses before taking the lock, then swaps the whole script in, so a concurrent call sees either
// the old settings or the new ones. Open sessions and the login survive.
__attribute__((visibility("default"))) void zav_p11_script(const char* text) {
    Script script;
    p11module::parseSettings(text ? text : "", '\n', script.values);
    Lock g(state().lock);
    state().script = std::move(script);
    state().raisedFlags = 0;
    state().deviceError = 0;
    state().counts.clear();
}

// A name that was not counted since the last script gives 0. Null is looked up as the empty name
// and is no total over the functions.
__attribute__((visibility("default"))) unsigned long zav_p11_count(const char* what) {
    Lock g(state().lock);
    auto it = state().counts.find(what ? what : "");
    return it == state().counts.end() ? 0 : it->second;
}

// Stays 0 until a session has been opened, and a new script does not reset it.
__attribute__((visibility("default"))) CK_SLOT_ID zav_p11_last_open_slot() {
    Lock g(state().lock);
    return state().lastOpenSlot;
}

}  // extern "C"
