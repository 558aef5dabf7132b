/*
 * Signs and verifies XML with RSA keys through xml-security-c on a Xerces DOM, and turns toolkit
 * exceptions into coded Message errors. Both signing calls parse the input, pick algorithms from
 * the certificate, check the key and import the input's root element into a fresh document. One
 * wraps that element in an Object inside the Signature, the other appends the Signature to it; the
 * caller's string grows last, after signing and writing have worked. Verification bounds the
 * references before the toolkit loads the Signature, takes the signer from KeyInfo, and checks key
 * values and digest texts before the signature itself. The signer's chain is not checked here.
 */
#include "formats/XmlSignature.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGKeyInfoDEREncoded.hpp>
#include <xsec/dsig/DSIGKeyInfoList.hpp>
#include <xsec/dsig/DSIGKeyInfoValue.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGObject.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoX509.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/framework/XSECURIResolver.hpp>

#include "base/Message.h"
#include "base/Owned.h"
#include "formats/SoftwareKeyOps.h"
#include "formats/XmlToolkit.h"
#include "pki/X509Parser.h"

using namespace xercesc;

namespace {

// Serves both as the Id of the Object and, with "#" before it, as the reference URI in the
// enveloping signature. An input that already has an element with this Id collides with it and is
// refused by markIdsForSigning.
const XMLCh kObjectId[] = u"Res0";

// Only same-document references ("" and "#...") are followed; those never
// reach a resolver. Anything else (file paths, http, other documents,
// RetrievalMethod) is refused without being opened.
class RefusingUriResolver : public XSECURIResolver {
public:
    // The exception surfaces through the stage wrappers: EM0015 while signing, EM0022 while
    // verifying.
    BinInputStream* resolveURI(const XMLCh*) override {
        throw XSECException(XSECException::ErrorOpeningURI,
                            "only references within the document are followed");
    }
    void setBaseURI(const XMLCh*) override {}
    // The provider keeps a clone of the resolver it is given, which is why Signing can pass a
    // local one. The class has no state, so a new object equals the old.
    XSECURIResolver* clone() override { return new RefusingUriResolver(); }
};

// One provider per operation, with the refusing resolver, and the signature
// it made released before it.
class Signing {
public:
    // The resolver has to be set before create or load, because the provider hands its current
    // resolver to a signature when it makes it.
    Signing() {
        RefusingUriResolver resolver;
        _provider.setDefaultURIResolver(&resolver);
    }
    // The body runs before the members are destroyed, so _provider is still alive here. Exceptions
    // stop here because the destructor may run while another one is unwinding, and a second would
    // end the process.
    ~Signing() {
        try {
            if (_signature) _provider.releaseSignature(_signature);
        } catch (...) {
            // Only a signature of another provider is refused; ours never is.
        }
    }
    // A copy would release the same signature a second time.
    Signing(const Signing&) = delete;
    Signing& operator=(const Signing&) = delete;

    // One Signing serves one signature: _signature holds a single pointer, so create or load is
    // called once per object.
    DSIGSignature* create() { return _signature = _provider.newSignature(); }
    // This ties a signature object to the node without reading it; the content is read when the
    // caller calls load() on the result. That gap lets verifyFirst change settings first.
    DSIGSignature* load(DOMDocument* document, DOMNode* signatureNode) {
        _signature = _provider.newSignatureFromDOM(document, signatureNode);
        return _signature;
    }

private:
    XSECProvider _provider;
    DSIGSignature* _signature = nullptr;
};

// A pair of algorithm URIs chosen together, so that reference digest and signature use the same
// hash. The pointers refer to toolkit constants and are not freed.
struct Algorithms {
    const XMLCh* digest;
    const XMLCh* signature;
};

// Used in catch handlers, where a failing conversion would replace the error being reported. The
// base64 readers use it too: the fallback text contains "(", which is outside the base64 alphabet,
// so an unconvertible value is refused there like any other bad one.
std::string message(const XMLCh* text) {
    try {
        return XmlToolkit::utf8(text);
    } catch (...) {
        return "(unreadable toolkit message)";
    }
}

// The OpenSSL error queue belongs to the thread and outlives this call, so it is emptied before
// raising; otherwise a later, unrelated OpenSSL caller could pick up these entries.
[[noreturn]] void signingFailed(const std::string& reason) {
    ERR_clear_error();
    Message::raise("EM0015", "XML Siganature Fail : %s", reason.c_str());
}

// The digest named by the certificate's own signature algorithm, for the
// reference and (with RSA) for the signature.
Algorithms chooseAlgorithms(X509* cert) {
    const std::map<std::string, int>& methods = XmlSignature::hashMethods();
    // For example, a certificate signed with SHA-256 and RSA yields "SHA256", which the map turns
    // into 4, which selects the SHA-256 digest URI and the RSA-SHA256 signature URI. A name
    // missing from the map becomes 0 and ends in the default branch. The signature URI is an RSA
    // one in each case, which fits because signingKey refuses other keys.
    auto method = methods.find(SoftwareKeyOps::getHashAlgoName(X509_get_signature_nid(cert)));
    switch (method == methods.end() ? 0 : method->second) {
        case 1:
            return {DSIGConstants::s_unicodeStrURISHA1, DSIGConstants::s_unicodeStrURIRSA_SHA1};
        case 2:
            return {DSIGConstants::s_unicodeStrURIMD5, DSIGConstants::s_unicodeStrURIRSA_MD5};
        case 4:
            return {DSIGConstants::s_unicodeStrURISHA256, DSIGConstants::s_unicodeStrURIRSA_SHA256};
        case 5:
            return {DSIGConstants::s_unicodeStrURISHA384, DSIGConstants::s_unicodeStrURIRSA_SHA384};
        case 6:
            return {DSIGConstants::s_unicodeStrURISHA512, DSIGConstants::s_unicodeStrURIRSA_SHA512};
        default:
            signingFailed("no digest for the certificate's signature algorithm");
    }
}

// The input of a signing operation: a document whose element nesting leaves
// room for what the signature adds around it.
xml::XmlOwned<DOMDocument> parseInput(const std::string& xml, unsigned maxDepth) {
    try {
        return XmlToolkit::parse(xml, maxDepth);
    } catch (const XmlToolkit::Refused& refused) {
        // Both outcomes carry EM0022; the text alone tells a toolkit failure, with its reason,
        // from input that was refused.
        if (refused.kind() == XmlToolkit::Refused::ToolkitError)
            Message::raise("EM0022", "XML toolkit initialization error : %s", refused.what());
        Message::raise("EM0022", "XML格式解析失敗 !!!");
    }
}

// Makes a deep copy that belongs to `into` but hangs nowhere yet; the caller has to append it.
// Just the root element is taken, so a DOCTYPE and any comments or processing instructions outside
// the root do not reach the signed document. Callers run this outside signingStage so that its
// failures are reported as EM0022 instead of EM0015.
DOMNode* importInput(DOMDocument* into, DOMDocument* input) {
    try {
        return into->importNode(input->getDocumentElement(), true);
    } catch (const DOMException& e) {
        Message::raise("EM0022", "XML toolkit initialization error : %s", message(e.getMessage()).c_str());
    } catch (const XMLException& e) {
        Message::raise("EM0022", "XML toolkit initialization error : %s", message(e.getMessage()).c_str());
    }
}

// The unique_ptr owns the toolkit key until a caller releases it into setSigningKey, so a failure
// in between does not leak it.
std::unique_ptr<OpenSSLCryptoKeyRSA> signingKey(EVP_PKEY* privateKey) {
    if (!privateKey || EVP_PKEY_get_base_id(privateKey) != EVP_PKEY_RSA)
        signingFailed("the signing key is not an RSA key");
    return std::unique_ptr<OpenSSLCryptoKeyRSA>(new OpenSSLCryptoKeyRSA(privateKey));
}

std::string der(X509* cert) {
    // The first call, with a null target, just measures. The second writes and moves its pointer
    // past the end, so it gets the separate variable p. An encoding failure gives an empty string.
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return std::string();
    std::string bytes(static_cast<size_t>(length), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[0]);
    i2d_X509(cert, &p);
    return bytes;
}

// OpenSSL allocates the BIGNUM because `number` starts as null, and the returned pointer owns it.
// A null key or a key without this parameter gives null, which callers treat as an answer, so the
// queued OpenSSL error is dropped.
ossl::BignumPtr rsaNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, name, &number) != 1) ERR_clear_error();
    return ossl::BignumPtr(number);
}

// X509Data: issuer and serial, subject, certificate, in this order.
void appendX509Data(DSIGSignature* signature, X509* cert) {
    X509Parser parser(cert, std::string());
    DSIGKeyInfoX509* data = signature->appendX509Data();
    // The converted strings are temporaries that last until the end of the statement, long enough
    // for the toolkit to copy them into the DOM.
    data->setX509IssuerSerial(XmlToolkit::utf16(parser.issuerRevLine()).c_str(),
                              XmlToolkit::utf16(parser.serialDec()).c_str());
    data->setX509SubjectName(XmlToolkit::utf16(parser.subjectRevLine()).c_str());
    std::string bytes = der(cert);
    xml::XmlText text =
        XmlToolkit::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    data->appendX509Certificate(text.get());
}

// The numbers come from the certificate, not from the private key, so that checkKeyValues finds
// the same ones when it compares them with the signer's certificate. The public key is borrowed
// from the certificate and must not be freed.
void appendRsaKeyValue(DSIGSignature* signature, X509* cert) {
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    ossl::BignumPtr modulus = rsaNumber(publicKey, OSSL_PKEY_PARAM_RSA_N);
    ossl::BignumPtr exponent = rsaNumber(publicKey, OSSL_PKEY_PARAM_RSA_E);
    if (!modulus || !exponent) signingFailed("the certificate holds no RSA public key");
    xml::XmlText n = XmlSignature::numberBase64(modulus.get());
    xml::XmlText e = XmlSignature::numberBase64(exponent.get());
    signature->appendRSAKeyValue(n.get(), e.get());
}

// Runs a step and turns the toolkit's exception types into EM0015. They share no common base
// class, hence the separate handlers; exceptions of other types pass through unchanged. Toolkit
// calls made while signing belong inside such a stage.
template <typename Action>
void signingStage(Action action) {
    try {
        action();
    } catch (const XSECException& e) {
        signingFailed(message(e.getMsg()));
    } catch (const XSECCryptoException& e) {
        signingFailed(e.getMsg() ? e.getMsg() : "");
    } catch (const DOMException& e) {
        signingFailed(message(e.getMessage()));
    } catch (const XMLException& e) {
        signingFailed(message(e.getMessage()));
    } catch (const OutOfMemoryException&) {
        signingFailed("out of memory");
    } catch (const XmlToolkit::Refused& e) {
        signingFailed(e.what());
    }
}

// Ids are marked (and their uniqueness checked) only once the whole
// document stands, so that the signature's own Ids take part.
void markIdsForSigning(DOMDocument* document) {
    // A "#..." reference is resolved through attributes flagged as Ids, so this has to run before
    // signing and before any getElementById lookup.
    if (!XmlToolkit::markIds(document)) signingFailed("two elements carry the same Id");
}

// sign() fills in the digests and the signature value, so the document can be written only after
// it. The text is collected in a local string and appended last: if signing or writing throws,
// `out` keeps what it had.
void finish(DSIGSignature* signature, DOMImplementation* implementation, DOMDocument* document,
            std::string& out) {
    std::string written;
    signature->sign();
    XmlToolkit::serialize(implementation, document, written);
    ERR_clear_error();
    out += written;
}

// --- verification ---------------------------------------------------------

[[noreturn]] void notValid() {
    // The same plain EM0005 is used for a wrong signature, a foreign key value and ambiguous Ids.
    ERR_clear_error();
    Message::raise("EM0005", "驗章失敗");
}

// EM0079 keeps a missing or unreadable signer's certificate apart from a signature that fails,
// which is EM0005.
[[noreturn]] void noSigner() {
    ERR_clear_error();
    Message::raise("EM0079", "無法解析簽章者憑證");
}

// Returns the decoded bytes, or an empty string when the text does not decode. Callers compare the
// result with a real key, which an empty string cannot match.
std::string decodeBase64(const XMLCh* text) {
    std::string encoded = message(text);
    // Room for the decoded bytes plus some slack, so that &bytes[length] stays inside the buffer
    // for the final step. "AQAB" gets (4/4+1)*3+3 = 9 bytes, of which 3 remain after the resize.
    std::string bytes((encoded.size() / 4 + 1) * 3 + 3, '\0');
    ossl::Owned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> ctx(EVP_ENCODE_CTX_new());
    int length = 0, last = 0;
    if (!ctx) return std::string();
    EVP_DecodeInit(ctx.get());
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&bytes[0]), &length,
                         reinterpret_cast<const unsigned char*>(encoded.data()),
                         static_cast<int>(encoded.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&bytes[length]), &last) < 0) {
        ERR_clear_error();
        return std::string();
    }
    bytes.resize(static_cast<size_t>(length + last));
    return bytes;
}

// The certificate of an X509Certificate text, read as PEM.
ossl::X509Ptr readCertificate(const XMLCh* base64) {
    std::string body;
    // Whitespace from the XML layout is removed and the text is cut again into lines of 64, since
    // the PEM reader limits line length. A body of 130 characters becomes lines of 64, 64 and 2.
    for (char c : message(base64))
        if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----";
    // The BIO reads straight from `pem` without copying, so `pem` has to outlive it. Text that is
    // no certificate gives null, which signerCertificate turns into EM0079.
    ossl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert;
}

// Every X509Data must hold a certificate; the last one names the signer.
ossl::X509Ptr signerCertificate(DSIGSignature* signature) {
    ossl::X509Ptr signer;
    DSIGKeyInfoList* keyInfo = signature->getKeyInfoList();
    for (DSIGKeyInfoList::size_type i = 0; keyInfo && i < keyInfo->getSize(); ++i) {
        DSIGKeyInfo* item = keyInfo->item(i);
        // The type tag is what makes the cast below valid. Other KeyInfo kinds are left to
        // checkKeyValues.
        if (item->getKeyInfoType() != DSIGKeyInfo::KEYINFO_X509) continue;
        DSIGKeyInfoX509* data = static_cast<DSIGKeyInfoX509*>(item);
        if (data->getCertificateListSize() < 1) noSigner();
        // Further certificates in the same X509Data are not looked at, so the signer's own has to
        // come first.
        signer = readCertificate(data->getCertificateItem(0));
        if (!signer) noSigner();
    }
    if (!signer) noSigner();
    return signer;
}

// Compares values, not texts, so line breaks and leading zero bytes make no difference: "AQAB" and
// "AAEAAQ==" both decode to 65537. Text that does not decode counts as zero and matches no real
// modulus or exponent.
bool sameNumber(const XMLCh* base64, const BIGNUM* number) {
    std::string bytes = decodeBase64(base64);
    ossl::BignumPtr given(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), nullptr));
    return given && number && BN_cmp(given.get(), number) == 0;
}

// A key value beside the certificate must be the certificate's own key: a
// signature that names two keys is not trusted to either of them.
void checkKeyValues(DSIGSignature* signature, X509* signer) {
    EVP_PKEY* publicKey = X509_get0_pubkey(signer);
    DSIGKeyInfoList* keyInfo = signature->getKeyInfoList();
    for (DSIGKeyInfoList::size_type i = 0; keyInfo && i < keyInfo->getSize(); ++i) {
        DSIGKeyInfo* item = keyInfo->item(i);
        switch (item->getKeyInfoType()) {
            case DSIGKeyInfo::KEYINFO_VALUE_RSA: {
                DSIGKeyInfoValue* value = static_cast<DSIGKeyInfoValue*>(item);
                // For a signer whose key is not RSA both numbers are null, sameNumber returns
                // false, and the signature is refused.
                ossl::BignumPtr n = rsaNumber(publicKey, OSSL_PKEY_PARAM_RSA_N);
                ossl::BignumPtr e = rsaNumber(publicKey, OSSL_PKEY_PARAM_RSA_E);
                if (!sameNumber(value->getRSAModulus(), n.get()) ||
                    !sameNumber(value->getRSAExponent(), e.get()))
                    notValid();
                break;
            }
            case DSIGKeyInfo::KEYINFO_DERENCODED: {
                // DEREncodedKeyValue holds a SubjectPublicKeyInfo, the same structure i2d_PUBKEY
                // writes, so the two can be compared byte by byte.
                std::string given = decodeBase64(static_cast<DSIGKeyInfoDEREncoded*>(item)->getData());
                unsigned char* own = nullptr;
                int length = i2d_PUBKEY(publicKey, &own);
                // Takes over the buffer that i2d_PUBKEY allocated, so it is freed even when
                // notValid throws. The length test below comes first because `own` may still be
                // null after a failure.
                ossl::BytesPtr ownBytes(own);
                if (length <= 0 ||
                    given != std::string(reinterpret_cast<char*>(own), static_cast<size_t>(length)))
                    notValid();
                break;
            }
            case DSIGKeyInfo::KEYINFO_VALUE_DSA:
            case DSIGKeyInfo::KEYINFO_VALUE_EC:
                // Not compared: only RSA certificates sign here.
                notValid();
            // The remaining kinds either carry no bare key value or, like X509Data, were handled
            // by signerCertificate.
            default:
                break;
        }
    }
}

// Strict base64: only the alphabet, whitespace between, padding at the end.
bool isBase64(const std::string& text) {
    std::string body;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    if (body.empty() || body.size() % 4 != 0) return false;
    // For "AQI=" the last other character is at index 2, so padding is 4 - 2 - 1 = 1. For "===="
    // the search returns npos, the unsigned arithmetic wraps round to 4, and the next test refuses
    // it.
    size_t padding = body.size() - body.find_last_not_of('=') - 1;
    if (padding > 2) return false;
    // An "=" before the final padding fails here, as it is not in the accepted set. The cast to
    // unsigned char is needed because isalnum is undefined for negative values.
    for (size_t i = 0; i < body.size() - padding; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    return true;
}

// xml-security-c (2.0.4) loses the buffers of a reference check when the
// stored DigestValue is missing or does not decode: refuse such a signature
// before the check, so that hostile documents cannot make the process grow.
void checkDigestValues(DOMElement* signatureNode) {
    // An explicit stack replaces recursion, so nesting depth costs heap rather than call stack.
    // The whole Signature subtree is searched, including what its Object elements hold; visiting
    // order does not matter because each DigestValue is judged alone.
    std::vector<DOMElement*> pending{signatureNode};
    while (!pending.empty()) {
        DOMElement* element = pending.back();
        pending.pop_back();
        if (XMLString::equals(element->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
            XMLString::equals(element->getLocalName(), u"DigestValue")) {
            // An empty element is refused, and so is one with a comment, CDATA section or child
            // element in it, even if its combined text would be valid base64.
            bool textOnly = element->getFirstChild() != nullptr;
            for (DOMNode* child = element->getFirstChild(); child; child = child->getNextSibling())
                if (child->getNodeType() != DOMNode::TEXT_NODE) textOnly = false;
            if (!textOnly || !isBase64(message(element->getTextContent())))
                Message::raise("EM0005", "驗章失敗: %s", "a DigestValue is not base64");
        }
        for (DOMElement* child = element->getFirstElementChild(); child;
             child = child->getNextElementSibling())
            pending.push_back(child);
    }
}

// Matches by namespace and local name, so the prefix a document uses is irrelevant. Null is
// accepted and gives false.
bool isDsig(const DOMNode* node, const XMLCh* localName) {
    return node && node->getNodeType() == DOMNode::ELEMENT_NODE &&
           XMLString::equals(node->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
           XMLString::equals(node->getLocalName(), localName);
}

// What the toolkit would be asked to follow, bounded before it loads the
// signature: no Manifest references (the toolkit follows them recursively,
// and one that names itself exhausts the stack), at most kMaxReferences
// references and kMaxTransforms transforms each (every reference
// canonicalises what it names, up to the whole document).
void checkReferences(DOMElement* signatureNode) {
    // The limits are inclusive: the 30th reference passes and the 31st throws, and a Transforms
    // element may have 5 children but not 6.
    const size_t kMaxReferences = 30, kMaxTransforms = 5;
    DOMElement* signedInfo = signatureNode->getFirstElementChild();
    if (!isDsig(signedInfo, u"SignedInfo")) return;  // the toolkit refuses it as it loads
    size_t references = 0;
    for (DOMElement* reference = signedInfo->getFirstElementChild(); reference;
         reference = reference->getNextElementSibling()) {
        // SignedInfo also holds the canonicalization and signature method elements, which do not
        // count.
        if (!isDsig(reference, u"Reference")) continue;
        // These are thrown as toolkit exceptions so that verifyingStage reports them as EM0022,
        // like other documents it cannot process.
        if (++references > kMaxReferences)
            throw XSECException(XSECException::ExpectedDSIGChildNotFound, "too many references");
        if (XMLString::equals(reference->getAttribute(u"Type"), DSIGConstants::s_unicodeStrURIMANIFEST))
            throw XSECException(XSECException::UnsupportedFunction, "Manifest references are not followed");
        for (DOMElement* transforms = reference->getFirstElementChild(); transforms;
             transforms = transforms->getNextElementSibling()) {
            if (isDsig(transforms, u"Transforms") && transforms->getChildElementCount() > kMaxTransforms)
                throw XSECException(XSECException::ExpectedDSIGChildNotFound, "too many transforms");
        }
    }
}

// Counterpart of signingStage with two codes: a failure in the crypto layer counts as a failed
// signature, EM0005, while structure, DOM and memory failures count as an unreadable document,
// EM0022. Other exception types, such as those checks inside the step may raise, pass through.
template <typename Action>
void verifyingStage(Action action) {
    try {
        action();
    } catch (const XSECException& e) {
        ERR_clear_error();
        Message::raise("EM0022", "XML格式解析失敗: %s", message(e.getMsg()).c_str());
    } catch (const XSECCryptoException& e) {
        ERR_clear_error();
        Message::raise("EM0005", "驗章失敗: %s", e.getMsg() ? e.getMsg() : "");
    } catch (const DOMException& e) {
        Message::raise("EM0022", "XML格式解析失敗: %s", message(e.getMessage()).c_str());
    } catch (const XMLException& e) {
        Message::raise("EM0022", "XML格式解析失敗: %s", message(e.getMessage()).c_str());
    } catch (const OutOfMemoryException&) {
        Message::raise("EM0022", "XML格式解析失敗: %s", "out of memory");
    } catch (const XmlToolkit::Refused& e) {
        Message::raise("EM0022", "XML格式解析失敗: %s", e.what());
    }
}

}  // namespace

// The numbers are the case labels in chooseAlgorithms, so a new hash needs an entry here and a
// case there. The map is built once, on first use, and the reference stays valid afterwards.
const std::map<std::string, int>& XmlSignature::hashMethods() {
    static const std::map<std::string, int> methods{
        {"SHA1", 1}, {"MD5", 2}, {"SHA256", 4}, {"SHA384", 5}, {"SHA512", 6}};
    return methods;
}

// Builds Signature > Object > input root, with the reference pointing at the Object. The input is
// parsed before certificate and key are looked at, so when several are bad the caller sees EM0022.
std::string& XmlSignature::toXMLEnvelopingSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                               std::string& out) {
    DOMImplementation* implementation = XmlToolkit::setUp();
    // Signature > Object > the input's document element.
    xml::XmlOwned<DOMDocument> input = parseInput(xml, XmlToolkit::kMaxDepth - 2);
    if (!cert) signingFailed("no signing certificate");
    Algorithms algorithms = chooseAlgorithms(cert);
    std::unique_ptr<OpenSSLCryptoKeyRSA> key = signingKey(privateKey);

    // Declared before `signing` so that it is destroyed after it: the signature refers to nodes of
    // this document. The other operations keep the same order.
    xml::XmlOwned<DOMDocument> document;
    Signing signing;
    DSIGSignature* signature = nullptr;
    DSIGObject* object = nullptr;
    signingStage([&] {
        document.reset(implementation->createDocument());
        signature = signing.create();
        signature->setDSIGNSPrefix(u"ds");
        signature->setPrettyPrint(true);
        document->appendChild(signature->createBlankSignature(
            document.get(), DSIGConstants::s_unicodeStrURIC14N_NOC, algorithms.signature));
        object = signature->appendObject();
        object->setId(kObjectId);
    });
    DOMNode* content = importInput(document.get(), input.get());
    signingStage([&] {
        object->appendChild(content);
        // setSigningKey takes ownership, hence the release().
        signature->setSigningKey(key.release());
        std::u16string uri = u"#" + std::u16string(kObjectId);
        // This records the URI and digest method; the digest itself is computed in sign(), so the
        // transform, KeyInfo and Id marks can still follow.
        DSIGReference* reference = signature->createReference(uri.c_str(), algorithms.digest);
        reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
        appendRsaKeyValue(signature, cert);
        appendX509Data(signature, cert);
        markIdsForSigning(document.get());
        finish(signature, implementation, document.get(), out);
    });
    return out;
}

// Appends the Signature as last child of the input's root and signs either the whole document or
// the element named by referenceId. An empty signatureId gets a generated one.
std::string& XmlSignature::toXMLEnvelopedSign(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                              const std::string& referenceId, const std::string& signatureId,
                                              std::string& out) {
    DOMImplementation* implementation = XmlToolkit::setUp();
    // The Signature is added beside existing children and pushes none of them deeper, so the full
    // depth is allowed.
    xml::XmlOwned<DOMDocument> input = parseInput(xml, XmlToolkit::kMaxDepth);
    if (!cert) signingFailed("no signing certificate");
    Algorithms algorithms = chooseAlgorithms(cert);
    std::unique_ptr<OpenSSLCryptoKeyRSA> key = signingKey(privateKey);

    xml::XmlOwned<DOMDocument> document;
    signingStage([&] { document.reset(implementation->createDocument()); });
    DOMNode* content = importInput(document.get(), input.get());
    signingStage([&] { document->appendChild(content); });
    // The import was a deep copy, so the parsed original can go before signing needs more memory.
    input.reset();

    Signing signing;
    signingStage([&] {
        DSIGSignature* signature = signing.create();
        signature->setDSIGNSPrefix(u"ds");
        signature->setPrettyPrint(true);
        DOMElement* signatureElement = signature->createBlankSignature(
            document.get(), DSIGConstants::s_unicodeStrURIC14N_NOC, algorithms.signature);
        std::string id = signatureId.empty() ? newSignatureId() : signatureId;
        signatureElement->setAttributeNS(nullptr, u"Id", XmlToolkit::utf16(id).c_str());
        DOMElement* root = document->getDocumentElement();
        root->appendChild(signatureElement);
        // Has to come after the Signature is attached, so that its Id takes part, and before the
        // getElementById lookup below.
        markIdsForSigning(document.get());

        std::u16string uri = referenceId.empty() ? std::u16string() : u"#" + XmlToolkit::utf16(referenceId);
        // A reference that takes in the signature itself (the whole document,
        // or the document element that holds it) drops the signature before
        // digesting; otherwise the digest would cover its own result and no
        // signature made this way could ever verify.
        bool coversSignature = referenceId.empty();
        if (!coversSignature) {
            // The + 1 skips the "#".
            DOMElement* target = document->getElementById(uri.c_str() + 1);
            if (target == signatureElement) signingFailed("the reference names the signature itself");
            // The walk starts at the Signature's parent and goes up. An Id on the root element is
            // met at the first step; an Id on a sibling of the Signature is not met, and no
            // enveloped transform is added.
            for (DOMNode* n = signatureElement->getParentNode(); target && n; n = n->getParentNode())
                if (n == target) coversSignature = true;
        }
        DSIGReference* reference = signature->createReference(uri.c_str(), algorithms.digest);
        // Has to precede canonicalization: it removes the Signature from a node set, and
        // canonicalization turns that set into bytes.
        if (coversSignature) reference->appendEnvelopedSignatureTransform();
        reference->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
        signature->setSigningKey(key.release());
        appendX509Data(signature, cert);
        finish(signature, implementation, document.get(), out);
    });
    return out;
}

// Checks one Signature, the element findElement returns, and says nothing about others in the
// document. Success means that it matches the certificate it carries, which is returned for the
// caller to judge.
VerifiedXml XmlSignature::verifyFirst(const std::string& xml) {
    XmlToolkit::setUp();
    xml::XmlOwned<DOMDocument> document;
    try {
        document = XmlToolkit::parse(xml);
    } catch (const XmlToolkit::Refused&) {
        Message::raise("EM0022", "XML格式解析失敗");
    }

    DOMElement* signatureNode = nullptr;
    verifyingStage([&] {
        signatureNode =
            XmlToolkit::findElement(document.get(), DSIGConstants::s_unicodeStrURIDSIG, u"Signature");
    });
    if (!signatureNode) Message::raise("EM0023", "簽章欄位不存在");
    if (!XmlToolkit::markIds(document.get())) {
        // Two elements with one Id: which one a reference means is anyone's guess.
        Message::info("XML verification: Id values are not unique");
        notValid();
    }

    ossl::X509Ptr signer;
    Signing signing;
    verifyingStage([&] {
        // The order matters: references are bounded before load() reads them, the signer is known
        // before key values are compared, and digest texts are checked before verify() uses them.
        checkReferences(signatureNode);
        DSIGSignature* signature = signing.load(document.get(), signatureNode);
        // With lookup by attribute name off, a reference finds just the Ids that markIds flagged
        // and checked for duplicates.
        signature->setIdByAttributeName(false);
        signature->load();
        signer = signerCertificate(signature);
        checkKeyValues(signature, signer.get());
        checkDigestValues(signatureNode);
        // The certificate wrapper is a temporary that ends with this statement; the cloned key
        // outlives it and passes to the signature in setSigningKey.
        XSECCryptoKey* key = OpenSSLCryptoX509(signer.get()).clonePublicKey();
        if (!key) notValid();
        signature->setSigningKey(key);
        bool valid = signature->verify();
        ERR_clear_error();
        if (!valid) notValid();
    });

    return VerifiedXml{"Verify Success", std::move(signer)};
}

// Builds "SIG" plus local time down to the millisecond: 3 + 4 + 5 * 2 + 3 = 20 characters. The
// letters in front are needed because an XML Id may not start with a digit. Two calls within one
// millisecond give the same Id.
std::string XmlSignature::newSignatureId() {
    using namespace std::chrono;
    system_clock::time_point now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char id[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(id, sizeof id, "SIG%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return id;
}

// Encodes the magnitude as big-endian bytes without leading zeros, the form XML Signature uses for
// RSA numbers: 65537 becomes 01 00 01 and then "AQAB". `number` must not be null;
// appendRsaKeyValue checks that first.
xml::XmlText XmlSignature::numberBase64(const BIGNUM* number) {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
    int length = BN_bn2bin(number, bytes.data());
    return XmlToolkit::base64(bytes.data(), static_cast<size_t>(length));
}
