/*
 * Keeps what one request has opened and passes questions about its keys on to whichever
 * alternative _source holds, the card or the user's files. openCard builds on the library access
 * made by openLibrary, while openFiles needs no card library at all. The partner file is opened at
 * first need and stays in _partner; trust anchors and partner names are derived from it, and both
 * outlive letGo. Failures of signing and of opening the partner file go through recoding, so that
 * the running service can report them under its own codes.
 */
#include "services/KeySource.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"
#include "pki/X509Parser.h"
#include "services/ServiceContext.h"

template <typename Step>
void KeySource::recoding(KeyStep which, Step&& step) {
    // Only a ServiceError can be recoded. Other exceptions pass through untouched and get their
    // code from failingAs further up.
    try {
        step();
    } catch (const ServiceError& e) {
        // The first matching entry wins, so an entry for one code must stand before a catch-all of
        // the same step. With {PARTNER_FILE, "EM0014"} followed by {PARTNER_FILE, null}, "EM0014"
        // takes the first entry's code and any other failure the second's.
        for (const Recode& recode : _recodes)
            if (recode.step == which && (!recode.from || std::strcmp(recode.from, e.code()) == 0))
                throw ServiceError(recode.code, nullptr, e.messages())
                    .add(Message::error("%s", recode.message));
        throw;
    }
}

// The order of release is the order of declaration, backwards.
KeySource::~KeySource() = default;

// get_if gives null for the other alternative, for monostate, and for a variant left without a
// value by a constructor that threw, so a failed open reads as no source.
CardKeySource* KeySource::card() { return std::get_if<CardKeySource>(&_source); }
const CardKeySource* KeySource::card() const { return std::get_if<CardKeySource>(&_source); }
FileKeySource* KeySource::files() { return std::get_if<FileKeySource>(&_source); }
const FileKeySource* KeySource::files() const { return std::get_if<FileKeySource>(&_source); }

CardKeySource& KeySource::cardOnly(const char* what) {
    if (CardKeySource* source = card()) return *source;
    // A logic_error is no ServiceError: raised inside a service's work, it reaches the reply as
    // that service's failCode.
    throw std::logic_error(std::string(what) + " needs the card as the key source");
}

FileKeySource& KeySource::filesOnly(const char* what) {
    if (FileKeySource* source = files()) return *source;
    throw std::logic_error(std::string(what) + " needs key files as the key source");
}

void KeySource::openLibrary(int slot) {
    _access.reset(new CardAccess(slot));
    // The session is built on *_access, so the access has to be made first.
    _cardSession.reset(new CardSession(*_access, _context.guard, _requester));
}

void KeySource::openCard(const ReaderList::ListPtr& readers, int slot, const std::string& pin, int pairs,
                         int keys, std::vector<Recode> recodes) {
    _recodes = std::move(recodes);
    // openLibrary must have run by now, since a session made here needs *_access. A session that
    // already stands is kept, so the card is not given up between the checks and the work.
    if (!_cardSession) _cardSession.reset(new CardSession(*_access, _context.guard, _requester));
    // The label is assigned only after the source was built; when the constructor throws, the
    // earlier label stays.
    _label = _source.emplace<CardKeySource>(*_cardSession, readers, slot, pin, pairs, keys).label();
}

void KeySource::openFiles(const UserEntryPtr& owner, const std::string& pin, int files,
                          std::vector<Recode> recodes) {
    // Stored before anything is opened, because openPartner below already consults the recodes.
    _recodes = std::move(recodes);
    // `files` is a set of bits: 3 (ENCIPHERMENT | PARTNER) asks for the encipherment file without
    // the rewrite lock, and then opens the partner file below.
    _source.emplace<FileKeySource>(_context, owner, pin, (files & ENCIPHERMENT) != 0, (files & REWRITE) != 0,
                                   _requester);
    _label = "ZIZU12";
    if (files & PARTNER) openPartner();
}

X509* KeySource::signingCertificate() const {
    if (const CardKeySource* source = card()) return source->signingCertificate();
    if (const FileKeySource* source = files()) return source->signingCertificate();
    return nullptr;
}

X509* KeySource::enciphermentCertificate() const {
    if (const CardKeySource* source = card()) return source->enciphermentCertificate();
    if (const FileKeySource* source = files()) return source->enciphermentCertificate();
    return nullptr;
}

bool KeySource::enciphermentApart() const {
    if (const FileKeySource* source = files()) return source->enciphermentApart();
    return card() != nullptr;
}

STACK_OF(X509) * KeySource::chain() const {
    if (const CardKeySource* source = card()) return source->certificates();
    if (const FileKeySource* source = files()) return source->chain();
    return nullptr;
}

X509* KeySource::certificateForVerifier() const {
    const CardKeySource* source = card();
    return source ? source->signingCertificate() : nullptr;
}

STACK_OF(X509) * KeySource::partnerCertificates() const {
    return _partner ? _partner->certificateList() : nullptr;
}

std::unique_ptr<Pkcs12File> KeySource::openPartnerFileForEdit() const {
    if (const FileKeySource* source = files()) return source->openPartnerFileForEdit();
    if (card()) return CardKeySource::openPartnerFileForEdit(_context.keyStore);
    throw std::logic_error("no key source whose partner file to edit");
}

void KeySource::openPartner() {
    // Repeated calls cost nothing. The flag also matters after letGo: card() is null then, and a
    // card request without a partner file would otherwise end in the logic_error below.
    if (_partner || _noPartnerFile) return;
    std::string path;
    if (const FileKeySource* source = files()) {
        path = source->partnerFilePath();
    } else if (card()) {
        path = CardKeySource::partnerFilePath(_context.keyStore);
        _noPartnerFile = path.empty();
        if (_noPartnerFile) return;
    } else {
        throw std::logic_error("no user whose partner file to open");
    }
    // When the open throws, _partner stays null and a later call tries the file again.
    recoding(KeyStep::PARTNER_FILE, [&] { _partner = Pkcs12File::open(_context.keyStore, path, ""); });
}

void KeySource::gatherTrustAnchors() {
    openPartner();
    ossl::X509StackPtr anchors(sk_X509_new_null());
    if (!anchors) throw std::bad_alloc();
    auto add = [&](X509* certificate) {
        ossl::X509Ptr reference = ossl::share(certificate);
        // The stack takes over the pushed pointer, so the smart pointer gives it up only after the
        // push succeeded; on failure it still releases its reference.
        if (!sk_X509_push(anchors.get(), reference.get())) throw std::bad_alloc();
        reference.release();
    };
    STACK_OF(X509)* partners = partnerCertificates();
    for (int i = 0; partners && i < sk_X509_num(partners); ++i)
        if (X509* certificate = sk_X509_value(partners, i)) add(certificate);
    // The card's own leaf certificates are no anchors: only its issuers are.
    const CardKeySource* source = card();
    STACK_OF(X509)* onCard = source ? source->certificates() : nullptr;
    for (int i = 0; onCard && i < sk_X509_num(onCard); ++i) {
        X509* certificate = sk_X509_value(onCard, i);
        // X509_check_ca answers 0 for a certificate that is no CA and several different non-zero
        // values for kinds of CA, hence the comparison with 0 and not with 1.
        if (certificate && X509_check_ca(certificate) != 0) add(certificate);
    }
    // Looking at extensions can leave entries in the thread's OpenSSL error queue, which later
    // calls might take for failures of their own.
    ERR_clear_error();
    // Set last, so a failure on the way leaves the earlier anchors as they were.
    _trustAnchors = std::move(anchors);
}

const PartnerNames* KeySource::partnerNames() {
    if (!_partnerNames) {
        openPartner();
        // A card user may have no partner file, and so no partner to be taken for.
        if (!_partner) return nullptr;
        _partnerNames = _partner->partnerNames();
    }
    // This object shares ownership of the names, so callers must not use the pointer after it is
    // gone.
    return _partnerNames.get();
}

void KeySource::letGo() {
    // Keys and logins before the card, the card before its session.
    _source.emplace<std::monostate>();
    // _access stays until the object itself goes. From here on the certificate and key getters
    // return null, while label, anchors and partner file keep their values.
    _cardSession.reset();
}

std::string KeySource::signerName() const {
    if (const CardKeySource* source = card()) return source->holderName();
    return X509Parser(signingCertificate(), _label).subjectRevLine();
}

std::string KeySource::receiverName() const {
    if (const CardKeySource* source = card()) return source->holderName();
    return X509Parser(enciphermentCertificate(), _label).subjectRevLine();
}

void KeySource::checkSigner() const {
    // Does nothing for a card; checkSigningCertificate is the call that covers both sources.
    if (const FileKeySource* source = files()) source->checkSigner(_label, partnerCertificates());
}

void KeySource::checkSigningCertificate() const {
    if (files()) return checkSigner();
    X509Parser(signingCertificate(), _label).checkCertValid(false);
}

std::string KeySource::sign(const std::string& data) {
    std::string signature;
    if (CardKeySource* source = card()) {
        signature = source->sign(data);
    } else {
        SoftwareKeyOps(signingCertificate(), _label).sign(data, signature, signingKey(), nullptr);
    }
    // No signature is a failure, not an empty success. PIN failures above
    // keep their codes whatever the service recodes.
    if (signature.empty()) recoding(KeyStep::SIGNING, [] { Message::raise("EM0015", "簽章失敗"); });
    return signature;
}

bool KeySource::verifiesOwnSignature(const std::string& data, const std::string& signature) {
    if (CardKeySource* source = card()) return source->verifies(data, signature);
    // With no source open this throws, so a missing source is not mistaken for a signature that
    // does not verify.
    return filesOnly("verifying the own signature").verifies(data, signature, _label, partnerCertificates());
}

KeyDigest KeySource::digest(const std::string& data, const std::string& named) {
    KeyDigest digest{std::string(), named, "OPENSSL"};
    if (CardKeySource* source = card()) {
        // The card call is handed the algorithm field itself, replacing the requested name; for
        // key files `named` stays in place.
        digest.value = source->digest(data, digest.algorithm);
        digest.engine = "MOICA";
    } else {
        SoftwareKeyOps(signingCertificate(), _label).digestWithX509(data, digest.value, nullptr);
    }
    return digest;
}

std::string KeySource::encipher(const std::string& data) { return cardOnly("encipher").encipher(data); }

std::string KeySource::decrypt(const std::string& cipher) { return cardOnly("decrypt").decrypt(cipher); }

EVP_PKEY* KeySource::signingKey() {
    // true picks the signing pair, false in enciphermentKey the encipherment pair.
    if (CardKeySource* source = card()) return source->key(true);
    if (const FileKeySource* source = files()) return source->signingKey();
    return nullptr;
}

EVP_PKEY* KeySource::enciphermentKey() {
    if (CardKeySource* source = card()) return source->key(false);
    if (const FileKeySource* source = files()) return source->enciphermentKey();
    return nullptr;
}

void KeySource::changePassword(const std::string& password) {
    filesOnly("a password change").changePassword(password);
}
