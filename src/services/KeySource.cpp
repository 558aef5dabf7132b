#include "services/KeySource.h"

#include <Poco/File.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "base/ServiceError.h"
#include "card/CardKey.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PartnerNames.h"
#include "pki/PasswordGuard.h"
#include "services/ServiceContext.h"

template <typename Step>
void KeySource::recoding(KeyStep which, Step&& step) {
    try {
        step();
    } catch (const ServiceError& e) {
        for (const Recode& recode : recodes)
            if (recode.step == which && (!recode.from || std::strcmp(recode.from, e.code()) == 0))
                throw ServiceError(recode.code, nullptr, e.messages())
                    .add(Message::error("%s", recode.message));
        throw;
    }
}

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

}  // namespace

KeySource::~KeySource() {
    // The card keys are used under the PIN login; both go before the card.
    _cardSigningKey.reset();
    _cardEnciphermentKey.reset();
    _cardSignKey.reset();
    _cardKeyxKey.reset();
}

void KeySource::openLibrary(bool forCard, int slot) {
    // A key file request never needs the card, so it must not fail (or wait)
    // because of it: its session tolerates a missing module.
    access.reset(new CardAccess(forCard ? slot : -1));
    if (forCard) cardSession.reset(new CardSession(*access, _context.guard, _requester));
}

void KeySource::openCard(const ReaderList::ListPtr& readers, int slot, const std::string& pin, int pairs,
                         int keys) {
    if (!cardSession) cardSession.reset(new CardSession(*access, _context.guard, _requester));
    if (readers) {
        ReaderList::Record reader;
        if (slot >= 0 && static_cast<size_t>(slot) < readers->size())
            reader = (*readers)[static_cast<size_t>(slot)];
        card.reset(new CardKeys(reader, slot, *cardSession));
    } else {
        card.reset(new CardKeys(slot, *cardSession));
    }
    _label = card->reader()._cardType;
    cardSession->setPin(pin);
    // A key found for its certificate confirms that pair as well, in the
    // searches the work needs anyway; only the others are asked about.
    int confirmed = 0;
    for (const CardKeys::Pair pair : {CardKeys::SIGNATURE_PAIR, CardKeys::ENCIPHERMENT_PAIR})
        if ((keys & pair) && cardRawKey(pair == CardKeys::SIGNATURE_PAIR)) confirmed |= pair;
    if (pairs & ~confirmed) card->confirm(pairs & ~confirmed);
}

void KeySource::openFiles(const UserEntryPtr& owner, const std::string& pin, int files) {
    if (!owner) Message::raise("EM0014", "憑證讀取錯誤");
    user = owner;
    if (files & REWRITE) {
        // A guesser turned away by the key file must not first wait for
        // another request's rewrite.
        _context.guard.check(user->authPath(), _requester);
        // Taken before the files are read: a second rewrite waits, then
        // finds the files as the first one left them (and its password,
        // if the first changed it, no longer opens them).
        rewriteMutex = _context.keyStore.userFileLock(AtomicFile::parentFolder(user->authPath()));
        rewriteLock = std::unique_lock<std::mutex>(*rewriteMutex);
    }
    signing = Pkcs12File::open(_context.keyStore, user->authPath(), pin, _requester);
    _label = "ZIZU12";
    if (files & ENCIPHERMENT) {
        if (user->confPath() == user->authPath()) {
            encipherment = signing.get();
        } else {
            separateEncipherment = Pkcs12File::open(_context.keyStore, user->confPath(), pin, _requester);
            encipherment = separateEncipherment.get();
        }
    }
    if (files & PARTNER) openPartner();
}

X509* KeySource::signingCertificate() const {
    if (card) return card->signCert();
    return signing ? signing->certificate() : nullptr;
}

X509* KeySource::enciphermentCertificate() const {
    if (card) return card->keyxCert();
    return encipherment ? encipherment->certificate() : nullptr;
}

STACK_OF(X509) * KeySource::chain() const {
    if (card) return card->certList();
    return signing ? signing->certificateList() : nullptr;
}

STACK_OF(X509) * KeySource::partnerCertificates() const {
    return partner ? partner->certificateList() : nullptr;
}

void KeySource::openPartner() {
    if (partner || _noPartnerFile) return;
    if (!card && !user) throw std::logic_error("no user whose partner file to open");
    std::string path;
    if (card) {
        // The card needs no partner file: its own CA certificates are
        // anchors too. The key store folder's file is read when it is there;
        // nothing is made or copied for a card request.
        path = _context.keyStore.pathTo(std::string(), "TP.pfx");
        _noPartnerFile = !Poco::File(path).exists();
        if (_noPartnerFile) return;
    } else {
        path = user->tpPath();
    }
    recoding(KeyStep::PARTNER_FILE, [&] { partner = Pkcs12File::open(_context.keyStore, path, ""); });
}

void KeySource::gatherTrustAnchors() {
    openPartner();
    ossl::X509StackPtr anchors(sk_X509_new_null());
    if (!anchors) throw std::bad_alloc();
    auto add = [&](X509* certificate) {
        ossl::X509Ptr reference = ossl::share(certificate);
        if (!sk_X509_push(anchors.get(), reference.get())) throw std::bad_alloc();
        reference.release();
    };
    STACK_OF(X509)* partners = partner ? partner->certificateList() : nullptr;
    for (int i = 0; partners && i < sk_X509_num(partners); ++i)
        if (X509* certificate = sk_X509_value(partners, i)) add(certificate);
    // The card's own leaf certificates are no anchors: only its issuers are.
    STACK_OF(X509)* onCard = card ? card->certList() : nullptr;
    for (int i = 0; onCard && i < sk_X509_num(onCard); ++i) {
        X509* certificate = sk_X509_value(onCard, i);
        if (certificate && X509_check_ca(certificate) != 0) add(certificate);
    }
    ERR_clear_error();
    _trustAnchors = std::move(anchors);
}

const PartnerNames* KeySource::partnerNames() {
    if (!_partnerNames) {
        openPartner();
        // A card user may have no partner file, and so no partner to be taken for.
        if (!partner) return nullptr;
        _partnerNames = partner->partnerNames();
    }
    return _partnerNames.get();
}

std::string KeySource::signerName() const {
    if (card) return card->subjectRevLine();
    return X509Parser(signingCertificate(), _label).subjectRevLine();
}

void KeySource::checkSigner() const {
    if (card) return;
    X509Parser parser(signingCertificate(), _label);
    parser.checkCertValid(false);
    parser.verifyCert(chain(), partnerCertificates(), signingCertificate());
}

void KeySource::checkSigningCertificate() const {
    if (!card) return checkSigner();
    X509Parser(signingCertificate(), _label).checkCertValid(false);
}

std::string KeySource::sign(const std::string& data) {
    std::string signature;
    if (card) {
        if (const CardKit::Key* key = cardRawKey(true)) card->sign(data, signature, *key, -1);
    } else {
        SoftwareKeyOps(signingCertificate(), _label).sign(data, signature, signing->privateKey(), nullptr);
    }
    // No signature is a failure, not an empty success. PIN failures above
    // keep their codes whatever the service recodes.
    if (signature.empty()) recoding(KeyStep::SIGNING, [] { Message::raise("EM0015", "簽章失敗"); });
    return signature;
}

std::string KeySource::cardDecrypt(const std::string& cipher) {
    std::string plain;
    card->decrypt(cipher, plain, cardRawKey(false));
    return plain;
}

const CardKit::Key* KeySource::cardRawKey(bool forSigning) {
    CardKit::KeyPtr& key = forSigning ? _cardSignKey : _cardKeyxKey;
    bool& sought = forSigning ? _cardSignKeySought : _cardKeyxKeySought;
    if (!sought) {
        // One login for the rest of the request: the key's private
        // operations run in the session that found it.
        cardSession->login();
        sought = true;
        key = card->privateKey(forSigning);
    }
    return key.get();
}

EVP_PKEY* KeySource::cardKey(bool forSigning) {
    ossl::PkeyPtr& key = forSigning ? _cardSigningKey : _cardEnciphermentKey;
    if (!key) {
        const CardKit::Key* found = cardRawKey(forSigning);
        if (found) key = CardKey::wrap(copyOf(*found));
    }
    return key.get();
}

EVP_PKEY* KeySource::signingKey() {
    if (card) return cardKey(true);
    return signing ? signing->privateKey() : nullptr;
}

EVP_PKEY* KeySource::enciphermentKey() {
    if (card) return cardKey(false);
    return encipherment ? encipherment->privateKey() : nullptr;
}
