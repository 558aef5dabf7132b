#include "services/KeySource.h"

void KeySource::openLibrary(bool forCard, int slot) {
    // A key file request never needs the card, so it must not fail (or wait)
    // because of it: its session tolerates a missing module.
    session.reset(new MoicaSession(forCard ? slot : -1));
    if (forCard) cardLock.reset(new MoicaSession::CardLock(*session));
}

void KeySource::openCard(int slot) {
    card.reset(new MoicaImpl(slot, *session));
    label = card->device()._cardType;
}

void KeySource::openFiles(const PKCS12KeyStore::Entry& entry, const std::string& pin, int files) {
    user = entry;
    signing = PKCS12KeyStore::getP12Instance(user->authPath(), pin);
    label = "ZIZU12";
    if (files & ENCIPHERMENT) {
        if (user->confPath() == user->authPath()) {
            encipherment = signing.get();
        } else {
            separateEncipherment = PKCS12KeyStore::getP12Instance(user->confPath(), pin);
            encipherment = separateEncipherment.get();
        }
    }
    if (files & PARTNER) partner = PKCS12KeyStore::getP12Instance(user->tpPath(), "");
}
