// Raw signatures over the request's data text: sign, verify with a
// partner's certificate, verify with the user's own, and digest.

#include <Poco/JSON/Object.h>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "formats/SoftwareKeyOps.h"
#include "pki/X509Parser.h"
#include "services/Call.h"
#include "services/KeyServiceSkeleton.h"
#include "services/KeySource.h"
#include "services/ServiceList.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    TextCodec::binToHex(bytes, out);
    return out;
}

std::string bytesOfHex(const std::string& text) {
    std::string out;
    TextCodec::hexToBin(text, out);
    return out;
}

// True when `algo` names a hash itself rather than asking for the one of
// the signing certificate (which needs the user's key source).
bool namesHash(const std::string& algo) {
    // The comparison is exact: "cert" and "CERT" ask for the certificate's hash, as an empty text
    // does, while "Cert" counts as a name.
    return !algo.empty() && algo != "cert" && algo != "CERT" && algo != "default" && algo != "DEFAULT";
}

}  // namespace

void doSignService(Call& call) {
    KeyService service{"doSignService",
                       "sign",
                       {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN},
                       KeySource::ENCIPHERMENT | KeySource::PARTNER,
                       "EM0015",
                       "簽章失敗"};
    // Signing sets both cardPairs and cardKeys; the verifying and digest services below set
    // cardPairs alone.
    service.cardPairs = service.cardKeys = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        // Set ahead of checkSigner, so a signer refused there already has its certificate in the
        // result. A source that returns no certificate here just leaves certPem out.
        if (X509* cert = source.certificateForVerifier()) result.set("certPem", X509Parser(cert).pem());
        source.checkSigner();
        result.set("signature", hex(source.sign(call.request.data)));
        result.set("signer", source.signerName());
    });
}

void doVerifyService(Call& call) {
    KeyService service{
        "doVeryService",
        "verify",
        {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN, Check::REMOTE_DN, Check::SIGNATURE},
        KeySource::ENCIPHERMENT | KeySource::PARTNER,
        "EM0005",
        "驗章失敗"};
    service.cardPairs = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen& chosen, Poco::JSON::Object& result) {
        // The card only lends its label and its CA certificates: the
        // partner's certificate verifies, and must chain on either source.
        source.gatherTrustAnchors();
        // The anchors have to be gathered before this. Afterwards only the label, the anchors and
        // the partner names are read from the source, and SoftwareKeyOps does the verifying.
        source.letGo();
        X509* cert = chosen.partner->certificate();
        SoftwareKeyOps pki(cert, source.label());
        pki.parser().checkCertValid(false);
        // The signature is judged before the chain, so a mismatch is answered EM0005 without the
        // chain being looked at. Because it raises, verifyResult is never set to false.
        if (!pki.verify(call.request.data, bytesOfHex(call.request.sign), cert))
            Message::raise("EM0005", "驗章失敗");
        pki.parser().verifyCert(nullptr, source.trustAnchors(), cert, source.partnerNames());
        result.set("verifyResult", true);
        result.set("singer", pki.parser().subjectRevLine());
        result.set("data", call.request.data);
    });
}

// Unlike doVerifyService this takes no remote DN and no chosen partner: the key source checks the
// signature itself, and no chain check is asked for here.
void doSelfVerifyService(Call& call) {
    KeyService service{"doSelfVeryService",
                       "selfVerify",
                       {Check::REQUEST_TYPE, Check::DATA, Check::SLOT, Check::PIN, Check::SIGNATURE},
                       KeySource::ENCIPHERMENT | KeySource::PARTNER,
                       "EM0005",
                       "驗章失敗"};
    service.cardPairs = CardKeys::SIGNATURE_PAIR;
    runKeyService(call, service, [&](KeySource& source, const Chosen&, Poco::JSON::Object& result) {
        const std::string signature = bytesOfHex(call.request.sign);
        if (!source.verifiesOwnSignature(call.request.data, signature)) Message::raise("EM0005", "驗章失敗");
        result.set("verifyResult", true);
        result.set("singer", source.signerName());
        result.set("data", call.request.data);
    });
}

void doHashService(Call& call) {
    // A named algorithm needs no key: the host hashes.
    const bool keyless = namesHash(call.request.algo);
    KeyService service{"doHashService",    "digest", {Check::ALGORITHM, Check::DATA},
                       KeySource::SIGNING, "EM0082", "雜湊值計算失敗",
                       Keys::NONE};
    service.cardPairs = CardKeys::SIGNATURE_PAIR;
    if (!keyless) {
        service.keys = Keys::BY_TYPE;
        // Appended, so ALGORITHM and DATA stay ahead of the checks that concern the key source.
        service.checks.insert(service.checks.end(), {Check::REQUEST_TYPE, Check::SLOT, Check::PIN});
    }
    runKeyService(call, service, [&](KeySource& source, const Chosen& chosen, Poco::JSON::Object& result) {
        const std::string& data = call.request.data;
        // The keyless path leaves the engine as OPENSSL; the other path replaces the whole struct,
        // engine included.
        KeyDigest digest{std::string(), chosen.algorithm, "OPENSSL"};
        if (keyless)
            SoftwareKeyOps::digest(data, digest.value, digest.algorithm);
        else
            digest = source.digest(data, chosen.algorithm);
        result.set("hashEng", digest.engine);
        // An empty value means failure on both paths; hashEng is already in the result by then.
        if (digest.value.empty()) Message::raise("EM0082", "雜湊值計算失敗");
        result.set("digest", hex(digest.value));
        result.set("algorithm", digest.algorithm);
    });
}
