// The service's own KX texts: make a signed-data text, verify one, make an
// envelope for a trading partner, and open an envelope addressed to the user.

#include <Poco/JSON/Object.h>

#include <memory>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/TextCodec.h"
#include "formats/KXFormatter.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

namespace {

// Runs `step`; a failure that carries no code of its own is reported as
// `code`, with `message` after the lines already found.
template <typename Step>
auto raisingAs(const char* code, const char* message, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const ServiceError&) {
        throw;
    } catch (...) {
        Message::raise(code, "%s", message);
    }
}

// The data of a read text as the page gets it: UTF-8 as it is, anything
// else converted from CP950.
std::string pageText(const std::string& bytes) {
    return TextCodec::IsUTF8(bytes.c_str()) ? bytes : TextCodec::cp950ToUtf8(bytes);
}

// What the verifying services share once a text has been read: the signer's
// certificate may sign and chains to a trust anchor of the user (on either
// key source: the certificate comes with the text, so anyone can make one
// with a partner's name in it) carrying its name by right, and its signature
// covers the data. "singer"
// is in the result before the signature is checked, so a page learns who
// claims to have signed.
void verifySigned(const KXContent& read, KeySource& source, Poco::JSON::Object& result) {
    if (!read.signCert) Message::raise("EM0079", "無法解析簽章者憑證");
    SoftwareKeyOps pki(read.signCert.get(), source.label());
    pki.parser().checkCertValid(false);
    pki.parser().verifyCert(nullptr, source.trustAnchors(), read.signCert.get(), source.partnerNames());
    result.set("singer", pki.parser().subjectRevLine());
    if (!pki.verify(read.data, read.signature, read.signCert.get())) Message::raise("EM0005", "驗章失敗");
    result.set("verifyResult", true);
    result.set("data", pageText(read.data));
}

}  // namespace

void doKXP7SignService(Call& call) {
    KeyService service{"doKXSignService",
                       "KX_P7Sign",
                       {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN},
                       KeySource::ENCIPHERMENT | KeySource::PARTNER,
                       "EM0015",
                       "簽章失敗"};
    // The signature key, and both pairs' certificates: the text carries the
    // encipherment certificate too.
    service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        source.checkSigningCertificate();
        const std::string signature = source.sign(call.request.data);
        std::string text;
        KXFormatter::toKXSign(source.signingCertificate(), source.enciphermentCertificate(),
                              call.request.data, signature, text);
        result.set("signature", text);
        result.set("signer", source.signerName());
    });
}

void doKXP7VerifyService(Call& call) {
    // The user's own files are opened (so slot and pin must be right) but
    // only the partner file is used; the card only lends its label and its
    // CA certificates.
    KeyService service{"doKXP7VeryService",
                       "KX_P7Verify",
                       {Check::SIGNATURE, Check::SLOT, Check::PIN, Check::REQUEST_TYPE},
                       KeySource::ENCIPHERMENT | KeySource::PARTNER,
                       "EM0005",
                       "驗章失敗"};
    service.cardPairs = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        source.gatherTrustAnchors();
        source.letGo();
        const KXContent read = raisingAs("EM0010", "簽章格式解析錯誤",
                                         [&] { return KXFormatter::readSigned(call.request.sign); });
        verifySigned(read, source, result);
    });
}

void doKXEnvelopeService(Call& call) {
    KeyService service{"doKXEnvelopeService",
                       "KX_Envelope",
                       {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN, Check::REMOTE_DN},
                       KeySource::ENCIPHERMENT | KeySource::PARTNER,
                       "EM0088",
                       "產生數位信封失敗",
                       Keys::BY_TYPE,
                       // No signature is this service's failure.
                       {{KeyStep::SIGNING, "EM0015", "EM0088", "產生數位信封失敗"}}};
    service.cardPairs = service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen& chosen, Poco::JSON::Object& result) {
        // The chain is checked against the partner file itself, as for any
        // signature: the remote-DN check's list keeps one certificate per
        // serial number and may lack the very CA the signer needs.
        source.checkSigningCertificate();
        const std::string signature = source.sign(call.request.data);
        const PartnerEntryPtr& partner = chosen.partner;
        X509Parser(partner->certificate(), source.label()).checkCertValid(true);
        std::string text;
        KXFormatter::toKXEnvelope(source.signingCertificate(), partner->certificate(), call.request.data,
                                  signature, text);
        result.set("signature", text);
        result.set("sender", source.signerName());
        result.set("receiver", partner->subjectRevLine());
    });
}

void doKXDeEnvelopeService(Call& call) {
    KeyService service{"doKXDeEnvelpoeService",
                       "KX_DeEnvelope",
                       {Check::SIGNATURE, Check::SLOT, Check::PIN, Check::REQUEST_TYPE},
                       KeySource::ENCIPHERMENT,
                       "EM0005",
                       "驗章失敗"};
    // The encipherment key, and both pairs' certificates: the receiver is
    // named after the signature certificate.
    service.cardKeys = CardKeys::ENCIPHERMENT_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // A user with one key file has no key of its own for envelopes; that
        // is told before the partner file is even opened.
        if (!source.enciphermentApart()) Message::raise("EM0089", "加密憑證不存在");
        source.gatherTrustAnchors();
        EVP_PKEY* key = source.enciphermentKey();
        // Never read an envelope without the receiver's key.
        if (!key) Message::raise("EM0076", "讀取解密KEY錯誤");
        const std::string receiver = source.receiverName();

        const KXContent opened = raisingAs("EM0090", "數位信封拆解失敗",
                                           [&] { return KXFormatter::openEnvelope(call.request.sign, key); });
        verifySigned(opened, source, result);
        result.set("sender", result.getValue<std::string>("singer"));
        result.set("receiver", receiver);
    });
}
