// The trading-partner file TP.pfx: its listings, imports and deletions, the
// chain check of one partner, and the login that registers the user's own
// certificates in it.
//
// Every request that changes the file holds the partner file lock from
// opening it until its last write, so concurrent edits all reach the file;
// each write replaces the file whole, so readers need no lock.
//
// A partner's name is its own: an import that would let another
// certificate carry it (anything but the same certificate or its renewal
// by the same issuer) is refused, and a deleted partner's certificate is
// recorded so that its name stays reserved. Where the administrator manages
// the partner file, pages neither import nor delete.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/Message.h"
#include "base/Owned.h"
#include "base/ServiceError.h"
#include "pki/KeyStoreFolder.h"
#include "pki/KeyStoreListing.h"
#include "pki/PartnerEntry.h"
#include "pki/PartnerFileCache.h"
#include "pki/PartnerNames.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ListingCache.h"
#include "services/ServiceList.h"

namespace {

using PartnerFile = std::unique_ptr<Pkcs12File>;
using WriterLock = std::unique_lock<std::recursive_mutex>;

Poco::Dynamic::Var parseJson(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

std::string serialOf(X509* certificate) { return X509Parser(certificate, "PKCS12").serialHex(); }

bool holdsSerial(STACK_OF(X509) * certificates, const std::string& serial) {
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (certificate && serialOf(certificate) == serial) return true;
    }
    return false;
}

// The first certificate of a PEM text given by the page.
ossl::X509Ptr certificateOfPem(const std::string& pem) {
    ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!certificate) Message::raise("EM0081", "憑證內容解析失敗");
    return certificate;
}

// The partner file a user's request works on: the user's partner path for
// key files; for the card the key store folder's own, made and provisioned
// when missing.
PartnerFile openUserPartnerFile(const KeyStoreFolder& store, const std::string& type,
                                const UserEntryPtr& user) {
    if (type == "2") return Pkcs12File::open(store, store.preparePartnerFile(), "");
    if (!user) throw std::out_of_range("no such user");
    return Pkcs12File::open(store, user->tpPath(), "");
}

// Refuses an edit of the partner file where the administrator manages it.
void refuseWhereManaged(const KeyStoreFolder& store, const char* code, const char* message) {
    if (store.partnerEditsByPages()) return;
    throw ServiceError(code, message, {Message::error("the partner file is managed by the administrator")});
}

void listPartners(Call& call, const char* name, const char* func, const std::string& usage) {
    call.log.information(name);
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", func);
    const PartnerListPtr partners =
        failingAs("EM0065", "選取設備無憑證", [&] { return call.keyStore().scanPartners(); });
    result.set("certList", ListingCache::get(partners, "partners:" + usage, [&] {
                   std::string text;
                   failingAs("EM0065", "選取設備無憑證",
                             [&] { KeyStoreListing::listPartners(text, usage, *partners); });
                   return failingAs("EM0084", "讀取交易夥伴憑證失敗", [&] { return parseJson(text); });
               }));
}

// Every certificate of an opened partner file with its usage.
WireJson certificatesWithUsage(const Pkcs12File& partners) {
    return ListingCache::get(partners.version(), "certificates", [&] {
        std::string text;
        KeyStoreListing::listCertificates(text, partners.certificateList());
        return parseJson(text);
    });
}

}  // namespace

void doListTpCertService(Call& call) { listPartners(call, "doListTpCretService", "listTpCert", "Conf"); }

void doListTpAuthCertService(Call& call) {
    listPartners(call, "doListTpAuthCretService", "listTpAuthCert", "Auth");
}

void doListAllTpFileCertService(Call& call) {
    listPartners(call, "doListAllTpFileCretService", "listAllTpFileCert", "");
}

void doListUserTpCertService(Call& call) {
    call.log.information("doListUserTpCertService");
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "listUserTpCert");
    const Chosen chosen = requireChecks(call, {Check::REQUEST_TYPE, Check::SLOT});
    PartnerFile partners = failingAs("EM0084", "讀取交易夥伴憑證失敗", [&] {
        return openUserPartnerFile(call.keyStore(), call.request.type, chosen.slot.user);
    });
    failingAs("EM0084", "讀取交易夥伴憑證失敗",
              [&] { result.set("certList", certificatesWithUsage(*partners)); });
}

void doImportCertService(Call& call) {
    call.log.information("doImportCretService");
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "importCert");
    refuseWhereManaged(call.keyStore(), "EM0093", "交易夥伴憑證匯入失敗");
    const Chosen chosen = requireChecks(call, {Check::REQUEST_TYPE, Check::SLOT, Check::CERT});
    WriterLock writer(call.keyStore().partnerFileLock());
    const bool card = call.request.type == "2";
    PartnerFile partners =
        failingAs(card ? "EM0084" : "EM0014", card ? "讀取交易夥伴憑證失敗" : "憑證讀取錯誤",
                  [&] { return openUserPartnerFile(call.keyStore(), call.request.type, chosen.slot.user); });
    failingAs("EM0093", "交易夥伴憑證匯入失敗", [&] {
        PartnerListPtr known = call.keyStore().scanPartners();
        auto importOne = [&](const std::string& pem, const char* member, bool rescan) {
            ossl::X509Ptr certificate = certificateOfPem(pem);
            const int size = i2d_X509(certificate.get(), nullptr);
            if (size <= 0 || size > Pkcs12File::MAX_PARTNER_CERTIFICATE_SIZE) {
                ERR_clear_error();
                throw ServiceError("EM0093", "交易夥伴憑證匯入失敗",
                                   {Message::error("憑證過大: %d bytes (at most %d)", size,
                                                   Pkcs12File::MAX_PARTNER_CERTIFICATE_SIZE)});
            }
            const std::string serial = serialOf(certificate.get());
            for (const PartnerEntryPtr& entry : *known) {
                if (entry && entry->serialHex() == serial) {
                    result.set(member, "Already Exist");
                    return;
                }
            }
            // Against the file as this request has it (with what it added)
            // and the partners deleted from it.
            const std::string clash = partners->partnerNames()->clash(certificate.get());
            if (!clash.empty()) {
                throw ServiceError("EM0093", "交易夥伴憑證匯入失敗", {Message::error("%s", clash.c_str())});
            }
            partners->addTrustCert(certificate.get());
            partners->save(partners->path(), "");
            result.set(member, "Success");
            if (rescan) known = call.keyStore().scanPartners();
        };
        const std::string& authCert = call.request.authCert;
        const std::string& confCert = call.request.confCert;
        if (!authCert.empty()) importOne(authCert, "addAuthCert", true);
        // The same text twice is one certificate, reported once.
        if (!confCert.empty() && confCert != authCert) importOne(confCert, "addConfCert", false);
    });
}

void doDeleteTpCertService(Call& call) {
    call.log.information("doDeleteTpCretService");
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "delTpCert");
    refuseWhereManaged(call.keyStore(), "EM0094", "憑證刪除失敗");
    const PartnerEntryPtr partner = requireChecks(call, {Check::REQUEST_TYPE, Check::REMOTE_DN}).partner;
    WriterLock writer(call.keyStore().partnerFileLock());
    PartnerFile partners = failingAs("EM0014", "憑證讀取錯誤",
                                     [&] { return Pkcs12File::open(call.keyStore(), partner->path(), ""); });
    failingAs("EM0094", "憑證刪除失敗", [&] {
        // Every copy of the partner's certificate goes, so it does not stay
        // listed after a delete; another issuer's certificate that shares
        // its serial number stays.
        bool removed = false;
        while (partners->removeTrustCert(partner->certificate())) removed = true;
        if (removed) {
            // Recorded first: a look-alike imported later finds the name taken.
            if (!PartnerFileCache::keepDeleted(call.keyStore(), partners->path(), partner->certificate())) {
                throw ServiceError(
                    "EM0094", "憑證刪除失敗",
                    {Message::error(
                        "The record of deleted partners %s is full (%zu certificates or %lld bytes)",
                        PartnerFileCache::deletedRecordPath(partners->path()).c_str(),
                        PartnerFileCache::MAX_DELETED_PARTNERS, Pkcs12File::MAX_FILE_SIZE)});
            }
            partners->save(partners->path(), "");
        }
        result.set("remove", removed ? "true" : "false");
    });
}

void doVerifyCertService(Call& call) {
    call.log.information("doVerifyCertService");
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "verifyCert");
    const PartnerEntryPtr partner = requireChecks(call, {Check::REQUEST_TYPE, Check::REMOTE_DN}).partner;
    PartnerFile partners = failingAs("EM0014", "憑證讀取錯誤",
                                     [&] { return Pkcs12File::open(call.keyStore(), partner->path(), ""); });
    failingAs("EM0016", "憑證鍊驗證失敗", [&] {
        X509Parser(partner->certificate(), "PKCS12")
            .verifyCert(nullptr, partners->certificateList(), partner->certificate(),
                        partners->partnerNames().get());
        result.set("istrust", "true");
    });
}

void doLoginService(Call& call) {
    const KeyService service{
        "doLoginService",        "KX_Login", {Check::REQUEST_TYPE, Check::SLOT, Check::PIN},
        KeySource::ENCIPHERMENT, "EM0084",   "讀取交易夥伴憑證失敗"};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // The partner file is opened under the writer lock (after the key
        // files, which take long), so no other edit slips in before ours.
        WriterLock writer(call.keyStore().partnerFileLock());
        PartnerFile partners = source.openPartnerFileForEdit();

        X509* authentication = source.signingCertificate();
        // A one-file user has no separate confidentiality certificate.
        X509* confidentiality = source.enciphermentApart() ? source.enciphermentCertificate() : nullptr;
        failingAs("EM0081", "憑證內容解析失敗", [&] {
            auto describe = [&](X509* certificate, const char* member) {
                if (!certificate) throw std::invalid_argument("no certificate to describe");
                std::string json;
                X509Parser(certificate, source.label()).toJson(json);
                result.set(member, parseJson(json));
            };
            describe(authentication, "certInfo");
            if (confidentiality) describe(confidentiality, "certInfoConf");
        });

        // The chain first, so the user's own certificates never sit in the
        // file without their issuers. One write per certificate added; none
        // when all are there already.
        failingAs("EM0084", "讀取交易夥伴憑證失敗", [&] {
            if (!call.keyStore().partnerEditsByPages()) {
                Message::info("The partner file is managed by the administrator: nothing is added to it");
                return;
            }
            std::vector<X509*> wanted;
            STACK_OF(X509)* chain = source.chain();
            for (int i = 0; chain && i < sk_X509_num(chain); ++i) wanted.push_back(sk_X509_value(chain, i));
            wanted.push_back(authentication);
            if (confidentiality) wanted.push_back(confidentiality);
            for (X509* certificate : wanted) {
                if (!certificate || holdsSerial(partners->certificateList(), serialOf(certificate))) continue;
                // The user's own files do not get to rename a partner either.
                const std::string clash = partners->partnerNames()->clash(certificate);
                if (!clash.empty()) {
                    Message::warning("Not added to the partner file: %s", clash.c_str());
                    continue;
                }
                partners->addTrustCert(certificate);
                partners->save(partners->path(), "");
            }
        });
        writer.unlock();

        result.set("certList", certificatesWithUsage(*partners));
    });
}
