// XML signatures for web pages, made and checked with the user's key files:
// enveloping, enveloped, and the verification of a signed document. The card
// is refused after the first checks, before the card library is opened.

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "formats/SoftwareKeyOps.h"
#include "formats/XmlStack.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

namespace {

// The XML signature functions. When they cannot be loaded the request fails
// as its work would have.
const XmlStack& xmlStack(const KeyService& service) {
    const XmlStack* stack = XmlStack::get();
    if (!stack) Message::raise(service.failCode, "%s", service.failMessage);
    return *stack;
}

}  // namespace

void doXMLEnvelopingSign(Call& call) {
    const KeyService service{"doXMLEnvelopingSignService",
                             "XML_EnvelopingSign",
                             {Check::REQUEST_TYPE, Check::DATA, Check::PIN, Check::FILE_SOURCE, Check::SLOT},
                             KeySource::SIGNING,
                             "EM0015",
                             "簽章失敗",
                             Keys::FILES};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // No validity or chain check: the signer's certificate is judged by whoever verifies.
        std::string out;
        xmlStack(service).envelopingSign(source.signingCertificate(), source.signingKey(), call.request.data,
                                         out);
        result.set("singer", source.signerName());
        result.set("signature", out);
    });
}

void doXMLEnvelopedSign(Call& call) {
    const KeyService service{
        "doXMLEnvelopedSignService",
        "XML_EnvelopedSign",
        {Check::REQUEST_TYPE, Check::DATA, Check::PIN, Check::REFERENCE_ID, Check::FILE_SOURCE, Check::SLOT},
        KeySource::SIGNING,
        "EM0015",
        "簽章失敗",
        Keys::FILES};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        std::string out;
        xmlStack(service).envelopedSign(source.signingCertificate(), source.signingKey(), call.request.data,
                                        call.request.refId, call.request.sigId, out);
        result.set("singer", source.signerName());
        result.set("signature", out);
    });
}

void doXMLVerify(Call& call) {
    const KeyService service{
        "doXMLVerifyService",
        "XML_Verify",
        {Check::REQUEST_TYPE, Check::SIGNATURE, Check::PIN, Check::FILE_SOURCE, Check::SLOT},
        KeySource::PARTNER,
        "EM0005",
        "驗章失敗",
        Keys::FILES,
        // A partner file that does not open, for whatever reason, has a code of its own.
        {{KeyStep::PARTNER_FILE, nullptr, "EM0020", "交易夥伴憑證不存在或無合法的交易夥伴憑證"}}};
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        const VerifiedXml verified = xmlStack(service).verifyFirst(call.request.sign);

        SoftwareKeyOps signer(verified.signCert.get(), source.label());
        signer.parser().checkCertValid(false);
        if (call.request.type == "0")
            signer.parser().verifyCert(nullptr, source.partnerCertificates(), verified.signCert.get(),
                                       source.partnerNames());
        result.set("verifyResult", true);
        result.set("data", verified.data);
        result.set("singer", signer.parser().subjectRevLine());
    });
}
