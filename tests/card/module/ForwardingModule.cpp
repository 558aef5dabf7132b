// A test PKCS#11 module in front of a real one (SoftHSM): it shows readers
// whose cards are the tokens of the module behind it, counts every call that
// reaches it, lets a test swap, pull and insert cards in a reader (also in the
// middle of a request), and can add a real card's delays, so that SoftHSM can
// stand in for a card on a slow serial link.
//
// Settings are "key=value" lines, read from the environment variable
// ZAV_P11_FORWARD at C_Initialize (for a service process; lines may also be
// separated by ';') and replaced by zav_p11_script() (found with dlsym):
//   module=PATH        the module behind (default SoftHSM's)
//   readers=N          number of readers (default 1)
//   cardI=LABEL        reader I holds the token with this label; empty: no card
//   events=0|1         C_WaitForSlotEvent answers without blocking (default 1);
//                      0 answers CKR_FUNCTION_NOT_SUPPORTED, as SoftHSM does
//   at=C_Name:N        before the N-th call of C_Name since the script ...
//   then=cardI=LABEL   ... reader I's card changes (empty: pulled)
//   exchangeMs=N       delay of one card exchange (default 0)
//   kbReadMs=N         delay per KB of attribute values read (default 0)
//   rsaMs=N            delay of one private-key operation (default 0)
// The delay model: C_Login, C_Logout, C_FindObjectsInit and each
// C_GetAttributeValue cost one exchange; a C_GetAttributeValue that returns
// values also costs kbReadMs per KB; a C_Sign or C_Decrypt that produces its
// output costs rsaMs. Slot and token information, slot events, session
// opening and closing, and size queries cost nothing: a card's module
// answers them from what it already holds. The floor of one signature on
// this model is login + signature + logout.
//
// A session opened on a card stays bound to it: once that card leaves its
// reader, every call on the session answers CKR_DEVICE_REMOVED, as a real
// card's module does.
//
// zav_p11_count("C_Sign") counts the calls of one function since the last
// script, zav_p11_count("") all of them.

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModuleSupport.h"

using p11module::pad;

namespace {

constexpr CK_SLOT_ID READER_BASE = 0x2A000000UL;

struct Reader {
    std::string label;  // the token shown; empty: no card
    unsigned long generation = 0;
};

struct Session {
    long reader;
    unsigned long generation;
};

struct State {
    std::recursive_mutex lock;
    std::map<std::string, std::string> values;
    CK_FUNCTION_LIST* below = nullptr;
    std::string belowPath;
    bool initialized = false;
    std::vector<Reader> readers;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::map<std::string, unsigned long> counts;
    std::deque<CK_SLOT_ID> events;
    std::string atFunction;
    unsigned long atCall = 0;
    std::string thenLine;
};

State& state() {
    static State* s = new State;  // outlives the process's destructors
    return *s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

unsigned long number(const std::string& key, unsigned long fallback) {
    auto it = state().values.find(key);
    return it == state().values.end() || it->second.empty() ? fallback
                                                            : std::strtoul(it->second.c_str(), nullptr, 0);
}

std::string text(const std::string& key, const std::string& fallback) {
    auto it = state().values.find(key);
    return it == state().values.end() ? fallback : it->second;
}

std::string trimmed(const CK_UTF8CHAR* field, size_t size) {
    while (size > 0 && (field[size - 1] == ' ' || field[size - 1] == '\0')) --size;
    return std::string(reinterpret_cast<const char*>(field), size);
}

bool loadBelow() {
    State& s = state();
    const std::string path = text("module", "/usr/lib/softhsm/libsofthsm2.so");
    if (s.below && s.belowPath == path) return true;
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept loaded for the process
    if (!lib) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* fn = nullptr;
    if (!get || get(&fn) != CKR_OK || !fn) return false;
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = fn->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    s.below = fn;
    s.belowPath = path;
    return true;
}

// A card leaves or enters reader `index`: its sessions go stale, and a
// module that reports slot events reports one.
void setCard(long index, const std::string& label) {
    State& s = state();
    if (index < 0 || static_cast<size_t>(index) >= s.readers.size()) return;
    Reader& r = s.readers[static_cast<size_t>(index)];
    if (r.label == label) return;
    r.label = label;
    ++r.generation;
    // The card's sessions end with it (also its login in the module behind).
    for (const auto& open : s.sessions)
        if (open.second.reader == index && s.below) s.below->C_CloseSession(open.first);
    s.events.push_back(READER_BASE + static_cast<CK_SLOT_ID>(index));
}

void applyReaders() {
    State& s = state();
    const unsigned long count = number("readers", 1);
    s.readers.resize(count);
    for (unsigned long i = 0; i < count; ++i)
        setCard(static_cast<long>(i), text("card" + std::to_string(i), ""));
    s.events.clear();  // the start of a scenario is no event
    const std::string at = text("at", "");
    const auto colon = at.find(':');
    s.atFunction = at.substr(0, colon);
    s.atCall = colon == std::string::npos ? 0 : std::strtoul(at.c_str() + colon + 1, nullptr, 0);
    s.thenLine = text("then", "");
}

// The scripted change, applied before the call that the script names.
void count(const char* function) {
    State& s = state();
    const unsigned long n = ++s.counts[function];
    if (s.atCall && n == s.atCall && s.atFunction == function) {
        const std::string line = s.thenLine;
        s.atCall = 0;
        const auto eq = line.find('=');
        if (line.compare(0, 4, "card") == 0 && eq != std::string::npos)
            setCard(std::strtol(line.c_str() + 4, nullptr, 10), line.substr(eq + 1));
    }
}

void pause(unsigned long ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The slot of the module behind that holds the token with `label`.
bool belowSlot(const std::string& label, CK_SLOT_ID& slot) {
    CK_FUNCTION_LIST* fn = state().below;
    CK_ULONG n = 0;
    if (fn->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return false;
    std::vector<CK_SLOT_ID> ids(n);
    if (n == 0 || fn->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (fn->C_GetTokenInfo(ids[i], &info) == CKR_OK && trimmed(info.label, sizeof info.label) == label) {
            slot = ids[i];
            return true;
        }
    }
    return false;
}

long readerIndex(CK_SLOT_ID id) {
    if (id < READER_BASE || id - READER_BASE >= state().readers.size()) return -1;
    return static_cast<long>(id - READER_BASE);
}

// The reader's card in the module behind; CKR_OK or why there is none.
CK_RV cardOf(CK_SLOT_ID id, CK_SLOT_ID& slot) {
    const long index = readerIndex(id);
    if (index < 0) return CKR_SLOT_ID_INVALID;
    const std::string& label = state().readers[static_cast<size_t>(index)].label;
    if (label.empty() || !belowSlot(label, slot)) return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

// A live session; a stale one (its card has left) is closed in the module
// behind and answers CKR_DEVICE_REMOVED.
CK_RV live(CK_SESSION_HANDLE session) {
    State& s = state();
    auto it = s.sessions.find(session);
    if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    if (s.readers[static_cast<size_t>(it->second.reader)].generation != it->second.generation) {
        s.sessions.erase(it);
        return CKR_DEVICE_REMOVED;
    }
    return CKR_OK;
}

#define ENTER(name)           \
    Lock guard(state().lock); \
    count(name);              \
    if (!state().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED

#define ENTER_SESSION(name, session) \
    ENTER(name);                     \
    if (CK_RV rv_ = live(session)) return rv_

CK_RV initialize(CK_VOID_PTR) {
    Lock guard(state().lock);
    if (state().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (const char* env = std::getenv("ZAV_P11_FORWARD")) p11module::parseSettings(env, ';', state().values);
    if (!loadBelow()) return CKR_GENERAL_ERROR;
    applyReaders();
    state().initialized = true;
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR) {
    Lock guard(state().lock);
    state().initialized = false;
    return CKR_OK;
}

CK_RV getInfo(CK_INFO_PTR info) {
    ENTER("C_GetInfo");
    CK_RV rv = state().below->C_GetInfo(info);
    if (rv == CKR_OK) pad(info->libraryDescription, sizeof info->libraryDescription, "ZAV forwarding module");
    return rv;
}

CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR n) {
    ENTER("C_GetSlotList");
    std::vector<CK_SLOT_ID> ids;
    for (size_t i = 0; i < state().readers.size(); ++i)
        if (!present || !state().readers[i].label.empty()) ids.push_back(READER_BASE + i);
    return p11module::slotList(ids, list, n);
}

CK_RV getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    ENTER("C_GetSlotInfo");
    const long index = readerIndex(id);
    if (index < 0) return CKR_SLOT_ID_INVALID;
    CK_SLOT_ID slot;
    const bool card = cardOf(id, slot) == CKR_OK;
    std::memset(info, 0, sizeof *info);
    if (card && state().below->C_GetSlotInfo(slot, info) != CKR_OK) return CKR_DEVICE_ERROR;
    pad(info->slotDescription, sizeof info->slotDescription, "Forwarding Reader " + std::to_string(index));
    pad(info->manufacturerID, sizeof info->manufacturerID, "ZAVorori tests");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (card ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    ENTER("C_GetTokenInfo");
    CK_SLOT_ID slot;
    if (CK_RV rv = cardOf(id, slot)) return rv;
    return state().below->C_GetTokenInfo(slot, info);
}

CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    ENTER("C_WaitForSlotEvent");
    if (number("events", 1) == 0 || !(flags & CKF_DONT_BLOCK)) return CKR_FUNCTION_NOT_SUPPORTED;
    if (state().events.empty()) return CKR_NO_EVENT;
    *slot = state().events.front();
    state().events.pop_front();
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    ENTER("C_OpenSession");
    CK_SLOT_ID slot;
    if (CK_RV rv = cardOf(id, slot)) return rv;
    CK_RV rv = state().below->C_OpenSession(slot, flags, app, notify, session);
    if (rv == CKR_OK) {
        const long index = readerIndex(id);
        state().sessions[*session] = {index, state().readers[static_cast<size_t>(index)].generation};
    }
    return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
    ENTER_SESSION("C_CloseSession", session);
    state().sessions.erase(session);
    return state().below->C_CloseSession(session);
}

CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    ENTER_SESSION("C_GetSessionInfo", session);
    CK_RV rv = state().below->C_GetSessionInfo(session, info);
    if (rv == CKR_OK) info->slotID = READER_BASE + static_cast<CK_SLOT_ID>(state().sessions[session].reader);
    return rv;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    CK_RV rv;
    {
        ENTER_SESSION("C_Login", session);
        rv = state().below->C_Login(session, user, pin, length);
    }
    pause(number("exchangeMs", 0));
    return rv;
}

CK_RV logout(CK_SESSION_HANDLE session) {
    CK_RV rv;
    {
        ENTER_SESSION("C_Logout", session);
        rv = state().below->C_Logout(session);
    }
    pause(number("exchangeMs", 0));
    return rv;
}

CK_RV findInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR query, CK_ULONG n) {
    CK_RV rv;
    {
        ENTER_SESSION("C_FindObjectsInit", session);
        rv = state().below->C_FindObjectsInit(session, query, n);
    }
    pause(number("exchangeMs", 0));
    return rv;
}

CK_RV find(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR n) {
    ENTER_SESSION("C_FindObjects", session);
    return state().below->C_FindObjects(session, objects, max, n);
}

CK_RV findFinal(CK_SESSION_HANDLE session) {
    ENTER_SESSION("C_FindObjectsFinal", session);
    return state().below->C_FindObjectsFinal(session);
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                        CK_ULONG n) {
    CK_RV rv;
    unsigned long bytes = 0;
    {
        ENTER_SESSION("C_GetAttributeValue", session);
        rv = state().below->C_GetAttributeValue(session, object, attrs, n);
        for (CK_ULONG i = 0; i < n; ++i)
            if (attrs[i].pValue && attrs[i].ulValueLen != CK_UNAVAILABLE_INFORMATION)
                bytes += attrs[i].ulValueLen;
    }
    pause(number("exchangeMs", 0) + number("kbReadMs", 0) * bytes / 1024);
    return rv;
}

CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    ENTER_SESSION("C_SignInit", session);
    return state().below->C_SignInit(session, mech, key);
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    CK_RV rv;
    {
        ENTER_SESSION("C_Sign", session);
        rv = state().below->C_Sign(session, data, len, out, outLen);
    }
    if (out) pause(number("rsaMs", 0));
    return rv;
}

CK_RV decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    ENTER_SESSION("C_DecryptInit", session);
    return state().below->C_DecryptInit(session, mech, key);
}

CK_RV decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
    CK_RV rv;
    {
        ENTER_SESSION("C_Decrypt", session);
        rv = state().below->C_Decrypt(session, data, len, out, outLen);
    }
    if (out) pause(number("rsaMs", 0));
    return rv;
}

CK_RV notSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_FUNCTION_LIST& functionList() {
    static CK_FUNCTION_LIST list = [] {
        CK_FUNCTION_LIST l;
        std::memset(&l, 0, sizeof l);
        // Every entry the service does not use answers "not supported".
        auto** entries = reinterpret_cast<void (**)()>(&l.C_Initialize);
        const size_t count = (sizeof l - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void (*)());
        for (size_t i = 0; i < count; ++i) entries[i] = reinterpret_cast<void (*)()>(notSupported);
        l.version.major = 2;
        l.version.minor = 40;
        l.C_Initialize = initialize;
        l.C_Finalize = finalize;
        l.C_GetInfo = getInfo;
        l.C_GetSlotList = getSlotList;
        l.C_GetSlotInfo = getSlotInfo;
        l.C_GetTokenInfo = getTokenInfo;
        l.C_WaitForSlotEvent = waitForSlotEvent;
        l.C_OpenSession = openSession;
        l.C_CloseSession = closeSession;
        l.C_GetSessionInfo = getSessionInfo;
        l.C_Login = login;
        l.C_Logout = logout;
        l.C_FindObjectsInit = findInit;
        l.C_FindObjects = find;
        l.C_FindObjectsFinal = findFinal;
        l.C_GetAttributeValue = getAttributeValue;
        l.C_SignInit = signInit;
        l.C_Sign = sign;
        l.C_DecryptInit = decryptInit;
        l.C_Decrypt = decrypt;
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

// Replaces the settings (and, once loaded, the readers' cards) and clears
// the counts and any pending change.
__attribute__((visibility("default"))) void zav_p11_script(const char* script) {
    Lock guard(state().lock);
    state().values.clear();
    p11module::parseSettings(script ? script : "", '\n', state().values);
    state().counts.clear();
    if (state().below || loadBelow()) applyReaders();
}

__attribute__((visibility("default"))) unsigned long zav_p11_count(const char* what) {
    Lock guard(state().lock);
    const std::string name = what ? what : "";
    if (!name.empty()) {
        auto it = state().counts.find(name);
        return it == state().counts.end() ? 0 : it->second;
    }
    unsigned long total = 0;
    for (const auto& c : state().counts) total += c.second;
    return total;
}

}  // extern "C"
