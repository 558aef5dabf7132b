/*
 * Keeps decoded card certificates in one process-wide map, keyed by module path and slot and
 * guarded by one mutex. Contents::make turns raw certificate objects into a finished set, keep
 * stores it, and find hands it out while the card still matches; seen, retain and drop remove
 * entries as readers change. Callers get shared pointers, so removing an entry does not free a set
 * that a request is still using.
 */
#include "card/CardCache.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>

namespace {

using Key = std::pair<std::string, CK_SLOT_ID>;

// A function-local static exists before its first use, whatever the order of static initialisation
// elsewhere.
std::mutex& cacheMutex() {
    static std::mutex lock;
    return lock;
}

// Callers hold cacheMutex() for as long as they use the reference or an iterator from it.
std::map<Key, CardCache::ContentsPtr>& entries() {
    static auto* kept = new std::map<Key, CardCache::ContentsPtr>();  // lives until the process ends
    return *kept;
}

// Null for bytes OpenSSL cannot parse; the error queue is then cleared so that a later OpenSSL
// call does not report this failure.
ossl::X509Ptr decode(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) ERR_clear_error();
    return cert;
}

// The certificate with `id`, else the first whose key usage byte is `usage`;
// `keyIds` gets the key ids to look for.
ossl::X509Ptr choose(const std::vector<std::pair<std::string, ossl::X509Ptr>>& certs, const std::string& id,
                     int usage, std::vector<std::string>& keyIds) {
    // The wanted id comes first even when no certificate carries it, so the key search still tries
    // it.
    keyIds = {id};
    for (const auto& c : certs)
        if (c.first == id) return ossl::share(c.second.get());
    // With `id` "SIGN" absent and the first matching usage byte on a certificate with id "A1",
    // keyIds becomes {"SIGN", "A1"}. An empty id adds nothing.
    for (const auto& c : certs) {
        if (CardKit::UsageByte(c.second.get()) != usage) continue;
        if (!c.first.empty() && c.first != id) keyIds.push_back(c.first);
        return ossl::share(c.second.get());
    }
    return nullptr;
}

}  // namespace

X509* CardCache::Contents::certWithId(const std::string& id) const {
    for (const auto& c : certs)
        if (c.first == id) return c.second.get();
    return nullptr;
}

CardCache::ContentsPtr CardCache::Contents::make(const CardKit::CardId& card,
                                                 std::vector<CardKit::CertObject> objects) {
    auto contents = std::make_shared<Contents>();
    contents->card = card;
    for (CardKit::CertObject& object : objects) {
        ossl::X509Ptr cert = decode(object.der);
        // Unreadable certificates are skipped and the others keep their order, on which choose()
        // depends when it takes the first match.
        if (cert) contents->certs.emplace_back(std::move(object.id), std::move(cert));
    }
    contents->keyxCert =
        choose(contents->certs, CardKit::ENCIPHERMENT_ID, CardKit::ENCIPHERMENT_USAGE, contents->keyxKeyIds);
    contents->signCert =
        choose(contents->certs, CardKit::SIGNATURE_ID, CardKit::SIGNATURE_USAGE, contents->signKeyIds);
    return contents;
}

CardCache::ContentsPtr CardCache::find(const std::string& module, CK_SLOT_ID slot,
                                       const CardKit::CardId& card) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    auto it = entries().find(Key(module, slot));
    // A mismatch only hides the entry; seen, keep or drop replaces or removes it.
    if (it == entries().end() || it->second->card != card) return nullptr;
    return it->second;
}

void CardCache::keep(const std::string& module, CK_SLOT_ID slot, ContentsPtr contents) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    entries()[Key(module, slot)] = std::move(contents);
}

void CardCache::drop(const std::string& module, CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    entries().erase(Key(module, slot));
}

void CardCache::seen(const std::string& module, CK_SLOT_ID slot, const CardKit::CardId& card) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    auto it = entries().find(Key(module, slot));
    if (it != entries().end() && (card.serial.empty() || it->second->card != card)) entries().erase(it);
}

void CardCache::retain(const std::string& module, const std::vector<CK_SLOT_ID>& slots) {
    std::lock_guard<std::mutex> guard(cacheMutex());
    for (auto it = entries().begin(); it != entries().end();) {
        const bool listed = std::find(slots.begin(), slots.end(), it->first.second) != slots.end();
        // Entries of other modules stay, since `slots` speaks for this module alone. erase returns
        // the next valid iterator, so the loop advances itself only when nothing was erased.
        if (it->first.first == module && !listed)
            it = entries().erase(it);
        else
            ++it;
    }
}

size_t CardCache::size() {
    std::lock_guard<std::mutex> guard(cacheMutex());
    return entries().size();
}

void CardCache::clear() {
    std::lock_guard<std::mutex> guard(cacheMutex());
    entries().clear();
}
