// What a page can sign with: the readers or key store users, the
// certificates of a card or a user, and the service and card module versions.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/Message.h"
#include "card/CardAccess.h"
#include "card/ReaderList.h"
#include "pki/KeyStoreListing.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

namespace {

// The listings and the certificate parser give JSON as text; parsing it lets the reply hold a
// nested value instead of one quoted string. Malformed text throws, and the error code is the
// caller's choice.
Poco::Dynamic::Var parseJson(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

}  // namespace

void doListService(Call& call) {
    CardAccess session(-1);
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "list");
    // No checks run here: only "2" lists readers, and any other type, an empty one included, lists
    // key store users.
    const bool readers = call.request.type == "2";

    std::string text;
    failingAs(readers ? "EM0066" : "EM0065", readers ? "找不到讀卡機設備" : "選取設備無憑證", [&] {
        if (readers) {
            // Held until the refreshed list is written to text; the block ends before parsing
            // starts, so the lock does not cover that.
            CardAccess::CardLock card(session);
            ReaderList::toJson(*ReaderList::refresh(session), text);
        } else {
            KeyStoreListing::listUsers(text, call.keyStore());
        }
    });

    Poco::Dynamic::Var list;
    // A listing that does not parse is EM0008, but with no readers in the current list EM0066 is
    // raised in its place.
    failingAs("EM0008", "不支援此種憑證", [&] {
        try {
            list = parseJson(text);
        } catch (...) {
            if (ReaderList::current()->empty()) Message::raise("EM0066", "找不到讀卡機設備");
            throw;
        }
    });
    result.set("deviceList", list);
}

void doCertService(Call& call) {
    const KeyService service{"doCertService",         "cert",   {Check::REQUEST_TYPE, Check::SLOT},
                             KeySource::ENCIPHERMENT, "EM0081", "憑證內容解析失敗"};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        X509* signCert = source.signingCertificate();
        // A one-file user has no second certificate to describe.
        X509* confCert = source.enciphermentApart() ? source.enciphermentCertificate() : nullptr;
        // Sets the parsed details under the given key and returns the PEM, which only the signing
        // certificate's call puts in the reply.
        auto describe = [&](X509* cert, const char* key) {
            X509Parser parser(cert, source.label());
            std::string json;
            parser.toJson(json);
            result.set(key, parseJson(json));
            return parser.pem();
        };
        // A null certificate just leaves its members out of the reply.
        if (signCert) result.set("certPem", describe(signCert, "certInfo"));
        if (confCert) describe(confCert, "certInfoConf");
    });
}

void doVersionService(Call& call) {
    CardAccess session(-1);
    call.log.information("doVersionService");
    Poco::JSON::Object& result = *call.reply.data;
    result.set("func", "version");
    result.set("version", "1.2.0");
    // An empty description and an exception give different texts, but neither sets an error code,
    // so the version is still reported.
    try {
        const std::string description = CardAccess::libraryDescription();
        result.set("hiCOS", description.empty() ? std::string("HiCOS3 Not installed") : description);
    } catch (...) {
        // not a failure: the answer says the card kit is missing
        result.set("hiCOS", "HiCOS3 Tool not installed");
    }
}
