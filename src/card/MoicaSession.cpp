#include "card/MoicaSession.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <condition_variable>

#include "base/Message.h"
#include "card/CardCache.h"
#include "pki/PasswordGuard.h"

CardKit::Handle MoicaSession::p11;
std::string MoicaSession::_p11Name;
std::string MoicaSession::_p11Desc;
int MoicaSession::libOpened = 0;

#if defined(__APPLE__)
const char* const MoicaSession::DEFAULT_MODULE_NAME = "libHicos_p11v1.dylib";
#else
// p11-kit's proxy module loads every module registered with p11-kit
// (OpenSC's among them), so a card that works elsewhere on the desktop works here.
const char* const MoicaSession::DEFAULT_MODULE_NAME = "p11-kit-proxy.so";
#endif
const char* const MoicaSession::DEFAULT_MODULE_FOLDER = "/usr/local/lib/";
const char* const MoicaSession::LOCAL_MODULE_FOLDER = "./lib/";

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
    static std::string folder = MoicaSession::DEFAULT_MODULE_FOLDER;
    return folder;
}

std::string& nameSetting() {
    static std::string name = MoicaSession::DEFAULT_MODULE_NAME;
    return name;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string pathLocked() {
    const std::string& name = nameSetting();
    std::string local = std::string(MoicaSession::LOCAL_MODULE_FOLDER) + name;
    if (isFile(local)) return local;
    std::string installed = folderSetting() + name;
    if (isFile(installed)) return installed;
    return name;
}

}  // namespace

void MoicaSession::configure(const std::string& folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(libMutex());
    std::string f = folder.empty() ? std::string(DEFAULT_MODULE_FOLDER) : folder;
    if (f.back() != '/') f.push_back('/');
    folderSetting() = f;
    nameSetting() = name.empty() ? std::string(DEFAULT_MODULE_NAME) : name;
}

std::string MoicaSession::moduleFolder() {
    std::lock_guard<std::mutex> guard(libMutex());
    return folderSetting();
}

std::string MoicaSession::moduleName() {
    std::lock_guard<std::mutex> guard(libMutex());
    return nameSetting();
}

std::string MoicaSession::modulePath() {
    std::lock_guard<std::mutex> guard(libMutex());
    return pathLocked();
}

int MoicaSession::opened() {
    std::lock_guard<std::mutex> guard(libMutex());
    return libOpened;
}

std::string MoicaSession::libraryName() {
    std::lock_guard<std::mutex> guard(libMutex());
    return _p11Name;
}

std::string MoicaSession::libraryDescription() {
    std::lock_guard<std::mutex> guard(libMutex());
    return _p11Desc;
}

MoicaSession::CardLock::CardLock(MoicaSession& session) : _lock(session.kit().mutex()) {}

MoicaSession::MoicaSession(int slotArg, CK_SLOT_ID id) : MoicaSession(slotArg) { bindSlot(id); }

MoicaSession::MoicaSession(int slotArg) : loginCount(0), slot(slotArg) {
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
    const bool needName = _p11Name.empty();
    const bool needDesc = _p11Desc.empty();
    // The kit calls run without the settings lock: a thread holding the card
    // may build a session of its own meanwhile, and the two locks must never
    // be taken in both orders.
    lock.unlock();

    CardKit::Rc code = CardKit::InitLibrary(path, p11);
    Message::debug("讀取HiSecu程式庫:%s, %x", path.c_str(), static_cast<unsigned>(code));
    const bool loaded = code == 0;
    std::string description;
    if (loaded) {
        if (needName) Message::info("讀取HiSecu程式庫:%x,:%s....OK", 0u, path.c_str());
        if (needDesc) {
            char text[43] = {0};
            unsigned long len = 33;
            CardKit::Rc rc = CardKit::GetLibraryDesc(p11, text, len);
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
    if (loaded && needName && _p11Name.empty()) _p11Name = path;
    if (needDesc && _p11Desc.empty()) _p11Desc = description;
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

MoicaSession::~MoicaSession() {
    // Only a session this object opened is closed here: the kit's session may
    // belong to another object on this thread.
    if (_pinSession || _plainSession) {
        CardKit::LogoutToken(p11);
        _pinSession = false;
        _plainSession = false;
        Message::debug("登出卡片HiSecu.OK");
    }
    const int count = loginCount;
    loginCount = 0;
    _pinHold.reset();
    _plainHold.reset();

    if (!_holdsModule) return;
    std::lock_guard<std::mutex> guard(libMutex());
    --libOpened;
    if (libOpened <= 0) {
        moduleLoaded = false;
        Message::debug("卸載HiSecu程式庫:opened=%x, %x, %s....OK, ", static_cast<unsigned>(libOpened),
                       static_cast<unsigned>(count), nameSetting().c_str());
        libOpened = 0;
    }
}

void MoicaSession::bindSlot(CK_SLOT_ID id) {
    _slotId = id;
    _bound = true;
}

CK_SLOT_ID MoicaSession::slotId() const { return _bound ? _slotId : static_cast<CK_SLOT_ID>(slot); }

void MoicaSession::bindCard(const CardKit::CardId& card) {
    _card = card;
    _cardBound = true;
}

unsigned long MoicaSession::login() {
    auto hold = std::make_unique<CardLock>(*this);
    unsigned long deviceError = 0;
    CardKit::Rc rc = CardKit::LoginToken(p11, slotId(), nullptr, deviceError, _cardBound ? &_card : nullptr);
    Message::debug("Login with null password , OK, result: returncode=%x, deviceError=%x",
                   static_cast<unsigned>(rc), static_cast<unsigned>(deviceError));
    if (rc == 0) {
        _plainSession = true;
        _plainHold = std::move(hold);
    }
    return rc;
}

unsigned long MoicaSession::logout() {
    if (!_plainSession) return CardKit::NO_SESSION;
    CardKit::Rc rc = CardKit::LogoutToken(p11);
    _plainSession = false;
    _plainHold.reset();
    return rc;
}

int MoicaSession::login(const std::string& pin) {
    if (loginCount > 0) {
        ++loginCount;
        return 0;
    }
    auto hold = std::make_unique<CardLock>(*this);
    // Guessed PINs are slowed down as key file passwords are, per card and
    // requester; a refused one never reaches the card.
    PasswordGuard::Attempt attempt(_cardBound ? _card.serial : "slot " + std::to_string(slotId()),
                                   PasswordGuard::CARD);
    unsigned long deviceError = 0;
    CK_FLAGS pinFlags = 0;
    CardKit::Rc rc =
        CardKit::LoginToken(p11, slotId(), &pin, deviceError, _cardBound ? &_card : nullptr, &pinFlags);
    if (rc == 0) {
        attempt.rightPassword();
        loginCount = 1;
        _pinSession = true;
        _pinHold = std::move(hold);
        return 0;
    }
    if (rc == CardKit::PIN_INCORRECT || rc == CardKit::PIN_LEN_RANGE || rc == CardKit::PIN_LOCKED)
        attempt.wrongPassword();
    hold.reset();
    if (rc == CardKit::CARD_CHANGED) {
        // What the request read of the old card must not be used again.
        CardCache::drop(p11.path(), slotId());
        Message::raise("EM0008", "不支援此種憑證");
    }
    raiseRefusal(rc, deviceError, pinFlags);
}

void MoicaSession::raiseRefusal(unsigned long rc, unsigned long deviceError, unsigned long pinFlags) {
    const unsigned code = static_cast<unsigned>(rc);
    if (rc == CardKit::PIN_INCORRECT) {
        const bool statusWord = deviceError != 0;
        if (deviceError == CardKit::DEVICE_ONE_TRY_LEFT ||
            (!statusWord && (pinFlags & CKF_USER_PIN_FINAL_TRY))) {
            Message::raise("EM0072", "登入失敗，密碼錯誤，剩餘一次機會:%x", code);
        }
        if (deviceError == CardKit::DEVICE_TWO_TRIES_LEFT) {
            Message::raise("EM0073", "登入失敗，密碼錯誤，剩餘兩次機會:%x", code);
        }
        // A card that says it has more tries left is not locked; only a
        // module that passes the card's word on may be read as counting.
        if ((deviceError & CardKit::DEVICE_TRIES_LEFT_MASK) == CardKit::DEVICE_TRIES_LEFT &&
            (deviceError & 0xF) > 2) {
            Message::raise("EM0006", "登入失敗，密碼錯誤，剩餘%u次機會:%x",
                           static_cast<unsigned>(deviceError & 0xF), code);
        }
        if (statusWord) {
            Message::raise("EM0074", "登入失敗，已鎖卡:%x", code);
        }
        // Without the card's word nothing is known of the tries left (a
        // module's count-low flag only says that a wrong PIN came before).
        Message::raise("EM0006", "登入失敗，密碼錯誤:%x", code);
    }
    if (rc == CardKit::PIN_LEN_RANGE) {
        Message::raise("EM0078", "密碼長度不正確，請輸入 6~8 位數密碼: %x", code);
    }
    if (rc == CardKit::PIN_LOCKED) {
        Message::raise("EM0074", "已鎖卡:%x", code);
    }
    Message::raise("EM0075", "已鎖卡或其它錯誤, MOICA 錯誤:%x", code);
}

void MoicaSession::logout(const std::string&) {
    if (loginCount <= 0) {
        loginCount = 0;
        return;
    }
    if (--loginCount > 0) return;
    if (_pinSession) {
        CardKit::LogoutToken(p11);
        _pinSession = false;
        _pinHold.reset();
    }
}
