/*
 * Builds JSON arrays from scanned users and partners, or from X509 objects already in hand. The
 * overloads that take only a store run the scan and pass its list on; the others work on the list
 * they are given, so a caller that has scanned already needs no second scan. Users and partners go
 * through one shared array writer, which takes a filter and a function that writes one entry.
 * Certificates have their own loop, because they are parsed on the spot and duplicates are
 * dropped. Text is only ever added to the end of `out`, so whatever the caller had there stays in
 * front.
 */
#include "pki/KeyStoreListing.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <set>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "pki/KeyStoreFolder.h"
#include "pki/X509Parser.h"

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// The members every certificate listing opens with.
void appendNameAndPeriod(std::string& out, bool& first, const std::string& subject, const std::string& cn,
                         const std::string& serial, const std::string& notBefore,
                         const std::string& notAfter) {
    // The caller writes the braces and passes the same `first` on to the members that follow, so
    // that they continue this object.
    TextCodec::appendJsonMember(out, first, "subject", subject);
    TextCodec::appendJsonMember(out, first, "subjectCn", cn);
    TextCodec::appendJsonMember(out, first, "serialNo", serial);
    TextCodec::appendJsonMember(out, first, "notBefore", notBefore);
    TextCodec::appendJsonMember(out, first, "notAfter", notAfter);
}

// A JSON array of the entries `keep` lets through, each written by `append`.
template <typename Entry, typename Keep>
void appendList(std::string& out, const std::vector<std::shared_ptr<const Entry>>& entries, Keep keep,
                std::string& (*append)(std::string&, const Entry&)) {
    out += '[';
    bool first = true;
    for (const std::shared_ptr<const Entry>& entry : entries) {
        if (!entry || !keep(*entry)) continue;
        // The separator goes before an entry and only once another has been written, so dropped
        // entries leave no stray comma: of A, B, C with B filtered out, the result is "[A,\nC]",
        // and with none kept it is "[]".
        if (!first) out += ",\n";
        first = false;
        append(out, *entry);
    }
    out += ']';
}

}  // namespace

namespace KeyStoreListing {

std::string& appendUser(std::string& out, const UserEntry& user) {
    bool first = true;
    out += '{';
    TextCodec::appendJsonMember(out, first, "filename", user.userName());
    out += '}';
    return out;
}

std::string& appendPartner(std::string& out, const PartnerEntry& partner) {
    bool first = true;
    out += '{';
    appendNameAndPeriod(out, first, partner.subjectRevLine(), partner.subjectCN(), partner.serialHex(),
                        partner.notBefore(), partner.notAfter());
    TextCodec::appendJsonMember(out, first, "isCA", flag(partner.isCA()));
    out += '}';
    return out;
}

std::string& listUsers(std::string& out, const KeyStoreFolder& store) {
    // Holding the pointer keeps this list alive while it is written, even if another scan
    // publishes a newer one meanwhile.
    const UserListPtr users = store.scanUsers();
    return listUsers(out, *users, store);
}

std::string& listUsers(std::string& out, const UserList& users, const KeyStoreFolder& store) {
    appendList(
        out, users,
        [&store](const UserEntry& user) {
            // This filter also reports: each refused user gives one console line and one log line
            // every time the list is made.
            if (user.refusal().empty()) return true;
            // Opening its files fails, with the same line.
            Message::warning("%s", user.refusal().c_str());
            store.logRefusal(user.refusal());
            return false;
        },
        appendUser);
    Message::info("產生檔案清單: \n%s", out.c_str());
    return out;
}

std::string& listPartners(std::string& out, const std::string& usage, const KeyStoreFolder& store) {
    const PartnerListPtr partners = store.scanPartners();
    return listPartners(out, usage, *partners);
}

std::string& listPartners(std::string& out, const std::string& usage, const PartnerList& partners) {
    appendList(
        out, partners,
        [&](const PartnerEntry& partner) {
            // An empty `usage` keeps everything, CAs included. The comparison is exact, so "auth"
            // selects encipherment just as any other non-empty text does.
            if (usage.empty()) return true;
            return !partner.isCA() &&
                   (usage == "Auth" ? partner.digitalSignature() : partner.dataEncipherment());
        },
        appendPartner);
    Message::info("產生交易夥伴清單: \n%s", out.c_str());
    return out;
}

std::string& listCertificates(std::string& out, STACK_OF(X509) * certificates) {
    std::vector<X509*> list;
    // A null stack gives "[]". The vector only borrows the pointers; the stack still owns the
    // certificates.
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i)
        list.push_back(sk_X509_value(certificates, i));
    return listCertificates(out, list);
}

std::string& listCertificates(std::string& out, const std::vector<X509*>& certificates) {
    out += '[';
    bool firstObject = true;
    std::set<std::string> written;
    for (X509* certificate : certificates) {
        if (!certificate) continue;
        X509Parser parser(certificate, "PKCS12");
        // The serial number alone decides what is a duplicate, whatever the issuer: the first
        // certificate with a serial is listed and later ones are passed over, so input order
        // matters.
        if (!written.insert(parser.serialHex()).second) continue;
        const bool conf = parser.dataEncipherment();
        const bool auth = parser.digitalSignature();
        // Stays empty when the certificate allows neither use.
        std::string usage;
        if (auth && conf)
            usage = "Signature, Encipherment";
        else if (auth)
            usage = "Signature";
        else if (conf)
            usage = "Encipherment";
        if (!firstObject) out += ",\n";
        firstObject = false;
        bool first = true;
        out += '{';
        appendNameAndPeriod(out, first, parser.subjectRevLine(), parser.subjectCN(), parser.serialHex(),
                            parser.notBefore(), parser.notAfter());
        TextCodec::appendJsonMember(out, first, "issuer", parser.issuerRevLine());
        TextCodec::appendJsonMember(out, first, "issuerCn", parser.issuerCN());
        TextCodec::appendJsonMember(out, first, "isConf", flag(conf));
        TextCodec::appendJsonMember(out, first, "isAuth", flag(auth));
        // X509_check_ca returns 0 for a certificate that is not a CA and differing non-zero values
        // for the kinds of CA, hence the test against 0 rather than 1.
        TextCodec::appendJsonMember(out, first, "isCA", flag(X509_check_ca(certificate) != 0));
        TextCodec::appendJsonMember(out, first, "usage", usage);
        out += '}';
    }
    out += ']';
    // OpenSSL's error queue belongs to the thread; entries left by reading these certificates
    // would otherwise be taken for the failure of a later, unrelated call.
    ERR_clear_error();
    return out;
}

}  // namespace KeyStoreListing
