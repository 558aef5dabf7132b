#include "card/CardAccess.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <condition_variable>

#include "base/Message.h"

CardKit::Handle CardAccess::kitHandle;
std::string CardAccess::loadedPath;
std::string CardAccess::loadedDescription;
int CardAccess::libOpened = 0;

#if defined(__APPLE__)
const char* const CardAccess::DEFAULT_MODULE_NAME = "libHicos_p11v1.dylib";
#else
// p11-kit's proxy module loads every module registered with p11-kit
// (OpenSC's among them), so a card that works elsewhere on the desktop works here.
const char* const CardAccess::DEFAULT_MODULE_NAME = "p11-kit-proxy.so";
#endif
const char* const CardAccess::DEFAULT_MODULE_FOLDER = "/usr/local/lib/";
const char* const CardAccess::LOCAL_MODULE_FOLDER = "./lib/";

namespace {

// Guards libOpened, the module settings and the two library texts.
std::mutex& libMutex() {
    static std::mutex lock;
    return lock;
}

// Signalled when a module load ends; `loading` is true meanwhile.
std::condition_variable& loadDone() {
    static std::condition_variable done;
    return done;
}
bool loading = false;
// Whether the last load succeeded; false again once no object holds it.
bool moduleLoaded = false;

std::string& folderSetting() {
    static std::string folder = CardAccess::DEFAULT_MODULE_FOLDER;
    return folder;
}

std::string& nameSetting() {
    static std::string name = CardAccess::DEFAULT_MODULE_NAME;
    return name;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string pathLocked() {
    const std::string& name = nameSetting();
    std::string local = std::string(CardAccess::LOCAL_MODULE_FOLDER) + name;
    if (isFile(local)) return local;
    std::string installed = folderSetting() + name;
    if (isFile(installed)) return installed;
    return name;
}

}  // namespace

void CardAccess::configure(const std::string& folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(libMutex());
    std::string f = folder.empty() ? std::string(DEFAULT_MODULE_FOLDER) : folder;
    if (f.back() != '/') f.push_back('/');
    folderSetting() = f;
    nameSetting() = name.empty() ? std::string(DEFAULT_MODULE_NAME) : name;
}

std::string CardAccess::moduleFolder() {
    std::lock_guard<std::mutex> guard(libMutex());
    return folderSetting();
}

std::string CardAccess::moduleName() {
    std::lock_guard<std::mutex> guard(libMutex());
    return nameSetting();
}

std::string CardAccess::modulePath() {
    std::lock_guard<std::mutex> guard(libMutex());
    return pathLocked();
}

int CardAccess::opened() {
    std::lock_guard<std::mutex> guard(libMutex());
    return libOpened;
}

std::string CardAccess::libraryName() {
    std::lock_guard<std::mutex> guard(libMutex());
    return loadedPath;
}

std::string CardAccess::libraryDescription() {
    std::lock_guard<std::mutex> guard(libMutex());
    return loadedDescription;
}

CardAccess::CardLock::CardLock(CardAccess& access) : _lock(access.kit().mutex()) {}

CardAccess::CardAccess(int slotArg, CK_SLOT_ID id) : CardAccess(slotArg) { bindSlot(id); }

CardAccess::CardAccess(int slotArg) : slot(slotArg) {
    std::unique_lock<std::mutex> lock(libMutex());
    // Another object may be loading the module right now: wait for its
    // outcome rather than load twice.
    loadDone().wait(lock, [] { return !loading; });
    // The module is in place, or this object tolerates its absence: count
    // it and go. A card request that finds only holders of a failed load
    // tries the load itself, so it gets "ES0008" rather than a missing card.
    if (libOpened > 0 && (moduleLoaded || slot == -1)) {
        ++libOpened;
        _holdsModule = true;
        return;
    }
    ++libOpened;
    _holdsModule = true;
    loading = true;
    const std::string path = pathLocked();
    const bool needName = loadedPath.empty();
    const bool needDesc = loadedDescription.empty();
    // The kit calls run without the settings lock: a thread holding the card
    // may build a session of its own meanwhile, and the two locks must never
    // be taken in both orders.
    lock.unlock();

    CardKit::Rc code = CardKit::InitLibrary(path, kitHandle);
    Message::debug("讀取HiSecu程式庫:%s, %x", path.c_str(), static_cast<unsigned>(code));
    const bool loaded = code == 0;
    std::string description;
    if (loaded) {
        if (needName) Message::info("讀取HiSecu程式庫:%x,:%s....OK", 0u, path.c_str());
        if (needDesc) {
            char text[43] = {0};
            unsigned long len = 33;
            CardKit::Rc rc = CardKit::GetLibraryDesc(kitHandle, text, len);
            if (rc == 0) {
                size_t skip = 0;
                while (skip < len && text[skip] == '\0') ++skip;
                description.assign(text + skip, len - skip);
            }
            code |= rc;
            Message::info("讀取HiSecure, 動能聯結:%x,:%s....OK", static_cast<unsigned>(code),
                          description.c_str());
        }
    }

    lock.lock();
    moduleLoaded = loaded;
    if (loaded && needName && loadedPath.empty()) loadedPath = path;
    if (needDesc && loadedDescription.empty()) loadedDescription = description;
    loading = false;
    const bool failed = code != 0 && slot != -1;
    if (failed) {
        // The object is not built, so it must not keep the module counted.
        --libOpened;
        _holdsModule = false;
    }
    lock.unlock();
    loadDone().notify_all();
    if (failed) {
        Message::raise("ES0008", "讀取 HISECURE LIB 失敗, Error Code=%X", static_cast<unsigned>(code));
    }
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

CardAccess::~CardAccess() {
    if (!_holdsModule) return;
    std::lock_guard<std::mutex> guard(libMutex());
    --libOpened;
    if (libOpened <= 0) {
        moduleLoaded = false;
        Message::debug("卸載HiSecu程式庫:opened=%x, %x, %s....OK, ", static_cast<unsigned>(libOpened), 0u,
                       nameSetting().c_str());
        libOpened = 0;
    }
}

void CardAccess::bindSlot(CK_SLOT_ID id) {
    _slotId = id;
    _bound = true;
}

CK_SLOT_ID CardAccess::slotId() const { return _bound ? _slotId : static_cast<CK_SLOT_ID>(slot); }

void CardAccess::bindCard(const CardKit::CardId& card) {
    _card = card;
    _cardBound = true;
}
