#pragma once

// The card kit: our own thin layer over a card's PKCS#11 module. It loads a
// module file, keeps at most one PKCS#11 session per handle, finds the card's
// signature and encipherment certificates and keys, and does the RSA work the
// service needs (signing and decryption on the card, verification and
// encryption in the host).
//
// Every operation but IsTokenPresent returns 0 on success, otherwise a code:
// a PKCS#11 failure comes back as 0xDA000000 plus its CKR value, so callers
// can test for the PIN codes below without knowing PKCS#11.
//
// A Handle is shared by threads: every operation takes the handle's recursive
// mutex for its whole run. Callers that need several operations to see the
// same session (login, read, logout) hold mutex() around them.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Owned.h"

namespace CardKit {

using Rc = unsigned long;

constexpr Rc KIT_ERROR_BASE = 0xDA000000UL;
constexpr Rc PIN_INCORRECT = KIT_ERROR_BASE + CKR_PIN_INCORRECT;            // 0xDA0000A0
constexpr Rc PIN_LEN_RANGE = KIT_ERROR_BASE + CKR_PIN_LEN_RANGE;            // 0xDA0000A2
constexpr Rc PIN_LOCKED = KIT_ERROR_BASE + CKR_PIN_LOCKED;                  // 0xDA0000A4
constexpr Rc SESSION_EXISTS = KIT_ERROR_BASE + CKR_USER_ALREADY_LOGGED_IN;  // 0xDA000100
constexpr Rc NO_SESSION = KIT_ERROR_BASE + CKR_SESSION_HANDLE_INVALID;      // 0xDA0000B3
constexpr Rc NOT_LOADED = KIT_ERROR_BASE + CKR_CRYPTOKI_NOT_INITIALIZED;    // 0xDA000190
constexpr Rc LOAD_FAILED = KIT_ERROR_BASE + CKR_GENERAL_ERROR;              // 0xDA000005
constexpr Rc ALGORITHM_REFUSED = KIT_ERROR_BASE + CKR_MECHANISM_INVALID;    // 0xDA000070
constexpr Rc BUFFER_TOO_SMALL = KIT_ERROR_BASE + CKR_BUFFER_TOO_SMALL;      // 0xDA000150
constexpr Rc NOT_FOUND = KIT_ERROR_BASE + CKR_OBJECT_HANDLE_INVALID;        // 0xDA000082
constexpr Rc HOST_CRYPTO_FAILED = KIT_ERROR_BASE + CKR_FUNCTION_FAILED;     // 0xDA000006
constexpr Rc SIGNATURE_INVALID = KIT_ERROR_BASE + CKR_SIGNATURE_INVALID;    // 0xDA0000C0
// The reader holds another card than the one the caller expects.
constexpr Rc CARD_CHANGED = KIT_ERROR_BASE + CKR_TOKEN_NOT_RECOGNIZED;  // 0xDA0000E1
// The card holds another key (or certificate) under an id than the caller's
// certificate: it was renewed or re-issued in place.
constexpr Rc KEY_CHANGED = KIT_ERROR_BASE + CKR_KEY_CHANGED;  // 0xDA000065

inline Rc fromCkr(CK_RV rv) { return rv == CKR_OK ? 0 : KIT_ERROR_BASE + (rv & 0xFFFFFFUL); }

// deviceError values that tell how many PIN tries are left: the card's
// status word 0x63Cn, n tries left.
constexpr unsigned long DEVICE_ONE_TRY_LEFT = 0x63C1;
constexpr unsigned long DEVICE_TWO_TRIES_LEFT = 0x63C2;
constexpr unsigned long DEVICE_TRIES_LEFT_MASK = 0xFFF0;
constexpr unsigned long DEVICE_TRIES_LEFT = 0x63C0;
// The token flags that speak of the user PIN.
constexpr CK_FLAGS PIN_FLAGS = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// The kit's hash codes (BasicSign, BasicVerify). They are no OpenSSL NIDs,
// which give some of the same numbers to other things (65 is SHA-384 here,
// sha1WithRSAEncryption there); an NID travels as an int of its own.
enum class Hash : long {
    // No kit code, which the kit refuses: card work resolves it to the hash
    // of the signature algorithm of the certificate in use (CardKeys).
    CERTIFICATES_OWN = -1,
    MD5 = 5,
    SHA1 = 6,
    SHA256 = 64,
    SHA384 = 65,
    SHA512 = 66,
    SHA224 = 70,
};
// The one algorithm of BasicAsymEncrypt: RSA with PKCS#1 v1.5 padding.
constexpr long ASYM_RSA_PKCS1 = 1;

// The message digest of a hash code; null for any other value.
const EVP_MD* hashForCode(Hash code);

class Module;

// Which card is in a reader, as the module tells it from what it holds
// (no card traffic): the token's serial number and label, trimmed.
struct CardId {
    std::string serial;
    std::string label;
    bool operator==(const CardId& o) const { return serial == o.serial && label == o.label; }
    bool operator!=(const CardId& o) const { return !(*this == o); }
};

// A reader and its card: one C_GetSlotInfo and, with a card, one
// C_GetTokenInfo. Texts trimmed; the card's texts empty without a card.
struct SlotState {
    std::string description;
    bool present = false;
    CardId card;
};

// A loaded module plus at most one open session.
class Handle {
public:
    Handle();
    ~Handle();  // closes the session it still holds; the module stays loaded
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::recursive_mutex& mutex() { return _mutex; }
    bool loaded() const;
    bool hasSession() const;
    std::string path() const;

private:
    friend struct Access;
    mutable std::recursive_mutex _mutex;
    std::shared_ptr<Module> _module;
    CK_SESSION_HANDLE _session = CK_INVALID_HANDLE;
    bool _sessionOpen = false;
    bool _loggedIn = false;
};

// A private key object on the card. Its private operations go through the
// handle's current session, so the session that found it (or a later one
// with the same login) must be open while it is used.
struct Key {
    Handle* handle = nullptr;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::string id;           // CKA_ID
    ossl::PkeyPtr publicKey;  // RSA public half (modulus and exponent)
    int modulusBytes = 0;
};
using KeyPtr = std::unique_ptr<Key>;

// Loads the module file (dlopen, C_GetFunctionList, C_Initialize). A module
// stays loaded and initialised for the life of the process; loading the same
// file again only gives the handle a fresh state (its stale session closed).
Rc InitLibrary(const std::string& path, Handle& handle);

// Text getters: `len` is the capacity of `text` in (terminator included) and
// the length of the trimmed text out.
Rc GetLibraryDesc(Handle& handle, char* text, unsigned long& len);
Rc GetSlotDesc(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len);
Rc GetTokenLabel(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len);
Rc GetTokenSerialNumber(Handle& handle, CK_SLOT_ID slot, char* text, unsigned long& len);

// All slots of the module: `count` is the capacity of `ids` in and the number
// of slots stored out (the first `capacity` ones when there are more).
Rc GetSlotID(Handle& handle, CK_SLOT_ID* ids, unsigned long& count);
// 1 when a card is in the reader, else 0.
int IsTokenPresent(Handle& handle, CK_SLOT_ID slot);
// The reader's description and card in two calls (see SlotState). A failed
// token call leaves the card's texts empty; only a failed slot call fails.
Rc GetSlotState(Handle& handle, CK_SLOT_ID slot, SlotState& state);
// The slots for which the module reports a card event since the last call,
// without blocking. False when the module cannot tell (it is then not asked
// again), true otherwise.
bool PollSlotEvents(Handle& handle, std::vector<CK_SLOT_ID>& slots);

// Opens the handle's one session on `slot`; with a PIN also logs the user in.
// SESSION_EXISTS when the handle already has a session (that one stays).
// After a refused PIN, `deviceError` receives the module's ulDeviceError (the
// card's status word, when the module passes it on; else 0) and `pinFlags`
// the token's CKF_USER_PIN_* flags as they stand then. A locked PIN
// (CKR_PIN_LOCKED or the token's locked flag) is PIN_LOCKED. A failed login
// closes the session it opened.
// With `expected`, the session must be on that card: the token is read
// once the session is open (a card swapped later invalidates the session
// itself), and another card, or none, gives CARD_CHANGED before any PIN
// reaches it.
Rc LoginToken(Handle& handle, CK_SLOT_ID slot, const std::string* pin, unsigned long& deviceError,
              const CardId* expected = nullptr, CK_FLAGS* pinFlags = nullptr);
// C_Logout when logged in, then C_CloseSession. NO_SESSION without a session.
Rc LogoutToken(Handle& handle);

// Certificate objects of the session's token, in the module's order.
Rc GetCertNum(Handle& handle, unsigned long& count);
Rc GetCertID(Handle& handle, unsigned long index, std::string& id);
Rc GetCert(Handle& handle, const std::string& id, ossl::X509Ptr& cert);

// The certificate with CKA_ID "SIGN" ("KEYX"), else the first whose key usage
// byte is 0x80 (0x30).
Rc GetSignatureCert(Handle& handle, ossl::X509Ptr& cert);
Rc GetEnciphermentCert(Handle& handle, ossl::X509Ptr& cert);
// The private key with CKA_ID "SIGN" ("KEYX"), else the one whose CKA_ID is
// that of the certificate found by key usage as above.
Rc GetSignatureKey(Handle& handle, KeyPtr& key);
Rc GetEnciphermentKey(Handle& handle, KeyPtr& key);

// One certificate object of the card: its CKA_ID and DER value.
struct CertObject {
    std::string id;
    std::string der;
};
// Every certificate object of the session's token, in the module's order:
// one search, then one size and one value call per certificate.
Rc ReadCertificates(Handle& handle, std::vector<CertObject>& certs);
// The private key with CKA_ID `id`. With `publicKey` (an RSA key: the
// certificate the caller pairs the key with), the key must be its private
// half: one search finds it by id and modulus, and a key under that id whose
// modulus differs is KEY_CHANGED; the key's public half is then `publicKey`
// (shared). Without one it is read from the key object. NOT_FOUND without a
// key under that id; with `matchOnly`, also without one of that modulus (and
// only the one search is made).
Rc FindPrivateKey(Handle& handle, const std::string& id, EVP_PKEY* publicKey, KeyPtr& key,
                  bool matchOnly = false);
// Whether the card still holds the pair of `cert` under `id`, with one
// search when it does: the key object with that id (the private key in a
// session logged in with the PIN, else the public-key object) has the
// certificate's modulus; on a card that keeps no such key object there, the
// certificate object with that id is `cert` itself. 0 when it holds it,
// KEY_CHANGED when it holds something else under that id (or nothing).
Rc ConfirmPair(Handle& handle, const std::string& id, X509* cert);
// The key usage byte that finds a signature (encipherment) certificate
// without the usual CKA_ID, and those ids.
extern const std::string SIGNATURE_ID, ENCIPHERMENT_ID;
constexpr int SIGNATURE_USAGE = 0x80, ENCIPHERMENT_USAGE = 0x30;
// The first byte of a certificate's key usage; -1 without one.
int UsageByte(X509* cert);

// Hash `data` with the hash code, then a PKCS#1 v1.5 signature on the card.
// `sigLen`: capacity of `sig` in, signature length out.
Rc BasicSign(Hash hashCode, const unsigned char* data, size_t len, const Key& key, unsigned char* sig,
             unsigned long& sigLen);
// PKCS#1 v1.5 check in the host; 0 = valid.
Rc BasicVerify(Hash hashCode, const unsigned char* data, size_t len, EVP_PKEY* publicKey,
               const unsigned char* sig, size_t sigLen);
// RSA PKCS#1 v1.5 public-key encryption in the host. `outLen`: capacity in,
// length out.
Rc BasicAsymEncrypt(long algorithm, const unsigned char* data, size_t len, EVP_PKEY* publicKey,
                    unsigned char* out, unsigned long& outLen);

// The raw private operations of a card key (CKM_RSA_PKCS): a signature over
// an already encoded DigestInfo, and a decryption. The results replace `out`.
Rc PrivateSign(const Key& key, const unsigned char* digestInfo, size_t len, std::string& out);
Rc PrivateDecrypt(const Key& key, const unsigned char* data, size_t len, std::string& out);

}  // namespace CardKit
