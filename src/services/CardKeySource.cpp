#include "services/CardKeySource.h"

#include <Poco/File.h>

#include "base/Message.h"
#include "card/CardKey.h"
#include "pki/KeyStoreFolder.h"
#include "services/KeyServiceSkeleton.h"

namespace {

// Another hold on the same card key, for OpenSSL (which owns what it wraps).
CardKit::KeyPtr copyOf(const CardKit::Key& key) {
    auto copy = std::make_unique<CardKit::Key>();
    copy->handle = key.handle;
    copy->object = key.object;
    copy->id = key.id;
    copy->publicKey = ossl::share(key.publicKey.get());
    copy->modulusBytes = key.modulusBytes;
    return copy;
}

std::unique_ptr<CardKeys> readCard(CardSession& session, const ReaderList::ListPtr& readers, int slot) {
    if (!readers) return std::make_unique<CardKeys>(slot, session);
    ReaderList::Record reader;
    if (slot >= 0 && static_cast<size_t>(slot) < readers->size())
        reader = (*readers)[static_cast<size_t>(slot)];
    return std::make_unique<CardKeys>(reader, slot, session);
}

}  // namespace

CardKeySource::CardKeySource(CardSession& session, const ReaderList::ListPtr& readers, int slot,
                             const std::string& pin, int pairs, int keys)
    : _session(session), _card(readCard(session, readers, slot)) {
    _session.setPin(pin);
    // A key found for its certificate confirms that pair as well, in the
    // searches the work needs anyway; only the others are asked about.
    int confirmed = 0;
    for (const CardKeys::Pair pair : {CardKeys::SIGNATURE_PAIR, CardKeys::ENCIPHERMENT_PAIR})
        if ((keys & pair) && rawKey(pair == CardKeys::SIGNATURE_PAIR)) confirmed |= pair;
    if (pairs & ~confirmed) _card->confirm(pairs & ~confirmed);
}

CardKeySource::~CardKeySource() {
    // The card keys are used under the PIN login; they go before the card.
    _signingKey.reset();
    _enciphermentKey.reset();
    _signKey.reset();
    _keyxKey.reset();
}

std::string CardKeySource::partnerFilePath(const KeyStoreFolder& store) {
    // The card needs no partner file: its own CA certificates are anchors
    // too. The key store folder's file is read when it is there.
    const std::string path = store.pathTo(std::string(), "TP.pfx");
    return Poco::File(path).exists() ? path : std::string();
}

std::unique_ptr<Pkcs12File> CardKeySource::openPartnerFileForEdit(const KeyStoreFolder& store) {
    return failingAs("EM0084", "讀取交易夥伴憑證失敗",
                     [&] { return Pkcs12File::open(store, store.preparePartnerFile(), ""); });
}

std::string CardKeySource::sign(const std::string& data) {
    std::string signature;
    if (const CardKit::Key* key = rawKey(true))
        _card->sign(data, signature, *key, CardKit::Hash::CERTIFICATES_OWN);
    return signature;
}

std::string CardKeySource::decrypt(const std::string& cipher) {
    std::string plain;
    _card->decrypt(cipher, plain, rawKey(false));
    return plain;
}

bool CardKeySource::verifies(const std::string& data, const std::string& signature) {
    Message::debug("Test Self sign and verify it api at=%x", static_cast<unsigned>(_card->readerPosition()));
    return _card->verify(data, signature, _card->signCert(), CardKit::Hash::CERTIFICATES_OWN);
}

std::string CardKeySource::encipher(const std::string& data) {
    std::string cipher;
    _card->encrypt(data, cipher, _card->getKeyxPublicKey());
    return cipher;
}

std::string CardKeySource::digest(const std::string& data, std::string& algorithm) {
    std::string value;
    _card->digest(data, value, CardKit::Hash::CERTIFICATES_OWN);
    algorithm = CardKeys::hashNameOfNid(_card->signatureAlgorithmNid());
    return value;
}

const CardKit::Key* CardKeySource::rawKey(bool signature) {
    CardKit::KeyPtr& key = signature ? _signKey : _keyxKey;
    bool& sought = signature ? _signKeySought : _keyxKeySought;
    if (!sought) {
        // One login for the rest of the request: the key's private
        // operations run in the session that found it.
        _session.login();
        sought = true;
        key = _card->privateKey(signature);
    }
    return key.get();
}

EVP_PKEY* CardKeySource::key(bool signature) {
    ossl::PkeyPtr& key = signature ? _signingKey : _enciphermentKey;
    if (!key) {
        const CardKit::Key* found = rawKey(signature);
        if (found) key = CardKey::wrap(copyOf(*found));
    }
    return key.get();
}
