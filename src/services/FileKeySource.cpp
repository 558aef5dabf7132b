#include "services/FileKeySource.h"

#include <vector>

#include "base/AtomicFile.h"
#include "base/Message.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"
#include "pki/X509Parser.h"
#include "services/KeyServiceSkeleton.h"
#include "services/ServiceContext.h"

FileKeySource::FileKeySource(ServiceContext& context, const UserEntryPtr& owner, const std::string& pin,
                             bool encipherment, bool rewrite, const std::string& requester)
    : _store(context.keyStore) {
    if (!owner) Message::raise("EM0014", "憑證讀取錯誤");
    _user = owner;
    if (rewrite) {
        // A guesser turned away by the key file must not first wait for
        // another request's rewrite.
        context.guard.check(_user->authPath(), requester);
        // Taken before the files are read: a second rewrite waits, then
        // finds the files as the first one left them (and its password,
        // if the first changed it, no longer opens them).
        _rewriteMutex = _store.userFileLock(AtomicFile::parentFolder(_user->authPath()));
        _rewriteLock = std::unique_lock<std::mutex>(*_rewriteMutex);
    }
    _signing = Pkcs12File::open(_store, _user->authPath(), pin, requester);
    if (!encipherment) return;
    if (_user->confPath() == _user->authPath()) {
        _encipherment = _signing.get();
    } else {
        _separateEncipherment = Pkcs12File::open(_store, _user->confPath(), pin, requester);
        _encipherment = _separateEncipherment.get();
    }
}

std::unique_ptr<Pkcs12File> FileKeySource::openPartnerFileForEdit() const {
    return failingAs("EM0014", "憑證讀取錯誤", [&] { return Pkcs12File::open(_store, _user->tpPath(), ""); });
}

void FileKeySource::checkSigner(const std::string& label, STACK_OF(X509) * partners) const {
    X509Parser parser(signingCertificate(), label);
    parser.checkCertValid(false);
    parser.verifyCert(chain(), partners, signingCertificate());
}

bool FileKeySource::verifies(const std::string& data, const std::string& signature, const std::string& label,
                             STACK_OF(X509) * partners) const {
    X509* cert = signingCertificate();
    SoftwareKeyOps pki(cert, label);
    pki.parser().checkCertValid(false);
    if (!pki.verify(data, signature, cert)) return false;
    pki.parser().verifyCert(nullptr, partners, cert);
    return true;
}

void FileKeySource::changePassword(const std::string& password) {
    std::vector<Pkcs12File*> files{_signing.get()};
    if (_separateEncipherment) files.push_back(_separateEncipherment.get());
    for (Pkcs12File* file : files) file->setPassword(password);
    Pkcs12File::saveTogether(files);
}
