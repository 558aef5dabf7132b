#include "formats/SoftwareKeyOps.h"

#include <memory>

// pem.h before cms.h: cms.h declares its PEM readers only when pem.h is in.
// clang-format off
#include <openssl/pem.h>
// clang-format on
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "base/Message.h"
#include "base/Owned.h"

namespace {

static_assert(NID_sha256WithRSAEncryption == 668 && NID_sha256 == 672 && NID_ecdsa_with_SHA256 == 794 &&
                  NID_hmacWithSHA256 == 799 && NID_dsa_with_SHA256 == 803,
              "hash table numbers are OpenSSL object numbers");

const char kCmsBegin[] = "-----BEGIN CMS-----";
const char kCmsEnd[] = "-----END CMS-----";

ossl::BioPtr readBio(const std::string& bytes) {
    return ossl::BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bioBytes(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string opensslErrorText() {
    unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code) ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void signFailed() {
    ERR_clear_error();
    Message::raise("EM0015", "簽章失敗");
}

// Removes the BEGIN line and the END line (with its line end) of a PEM text,
// leaving the base64 body with its line breaks.
bool pemBody(const std::string& pem, std::string& body) {
    if (pem.compare(0, sizeof kCmsBegin - 1, kCmsBegin) != 0) return false;
    size_t start = pem.find('\n');
    size_t end = pem.rfind(kCmsEnd);
    if (start == std::string::npos || end == std::string::npos || end <= start) return false;
    body.assign(pem, start + 1, end - start - 1);
    return true;
}

}  // namespace

SoftwareKeyOps::SoftwareKeyOps(X509* cert, const std::string& label) : _parser(cert, label) {}

SoftwareKeyOps::~SoftwareKeyOps() = default;

std::string SoftwareKeyOps::getHashAlgoName(int nid) {
    const char* name;
    switch (nid) {
        case 668:  // sha256WithRSAEncryption
        case 672:  // sha256
        case 794:  // ecdsa-with-SHA256
        case 799:  // hmacWithSHA256
        case 803:  // dsa_with_SHA256
            name = "SHA256";
            break;
        case 5:
            name = "MD5";
            break;
        case 64:
            name = "SHA256";
            break;
        case 66:
            name = "SHA512";
            break;
        default:
            // Every other algorithm, newer (above 667, such as the SHA-384 and
            // SHA-512 signatures) or older, signs with SHA-1.
            name = "SHA1";
            break;
    }
    Message::info("Sign alogrithm:%s", name);
    return name;
}

int SoftwareKeyOps::digest(const std::string& data, std::string& out, const std::string& hashName) {
    const EVP_MD* md = EVP_get_digestbyname(hashName.c_str());
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || !ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        !EVP_DigestUpdate(ctx.get(), data.data(), data.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), value, &length)) {
        ERR_clear_error();
        return 0;
    }
    out.append(reinterpret_cast<const char*>(value), length);
    return static_cast<int>(length);
}

int SoftwareKeyOps::digestWithX509(const std::string& data, std::string& out, X509* cert) {
    int nid = cert ? X509_get_signature_nid(cert) : _parser.signatureAlgorithmNid();
    return digest(data, out, getHashAlgoName(nid));
}

int SoftwareKeyOps::sign(const std::string& data, std::string& out, EVP_PKEY* key,
                         [[maybe_unused]] X509* cert) {
    if (!key) return 0;
    const EVP_MD* md = EVP_get_digestbyname(getHashAlgoName(_parser.signatureAlgorithmNid()).c_str());
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!md || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return 0;
    }
    std::string signature(length, '\0');
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length) != 1) {
        ERR_clear_error();
        return 0;
    }
    signature.resize(length);
    out += signature;
    return static_cast<int>(length);
}

bool SoftwareKeyOps::verify(const std::string& data, const std::string& signature, X509* cert) {
    if (!cert) cert = _parser.certificate();
    if (!cert) return false;
    const EVP_MD* md = EVP_get_digestbyname(getHashAlgoName(X509_get_signature_nid(cert)).c_str());
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    bool valid = md && publicKey && ctx &&
                 EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey) == 1 &&
                 EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                 EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size()) == 1;
    ERR_clear_error();
    return valid;
}

int SoftwareKeyOps::decryptRSA(const std::string& in, std::string& out, EVP_PKEY* key) {
    ossl::PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    size_t length = 0;
    std::string plain;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(in.data()),
                               in.size()) == 1;
    if (ok) {
        // The buffer is sized by the key, so no modulus can overrun it.
        plain.resize(length);
        ok = EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &length,
                              reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1 &&
             length >= 1;
    }
    if (!ok) {
        Message::info("解密失敗 %s\n", opensslErrorText().c_str());
        ERR_clear_error();
        Message::raise("EM0076", "解密失敗");
    }
    out.append(plain, 0, length);
    // Unwrapped keys do not linger in freed memory.
    OPENSSL_cleanse(&plain[0], plain.size());
    return static_cast<int>(length);
}

std::string& SoftwareKeyOps::p7Sign(X509* cert, EVP_PKEY* key, std::string& data, std::string& out,
                                    bool detached, bool smime) {
    ossl::BioPtr in = readBio(data);
    // Text mode, as S/MIME does it: line ends are signed as CR LF. Verifying
    // detached content canonicalises it the same way, so signatures made here
    // and by other S/MIME tools check against the text as the page has it.
    const unsigned int flags = CMS_PARTIAL | (detached ? CMS_DETACHED : 0);
    ossl::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!in || !cms || !cert || !key) signFailed();
    getHashAlgoName(X509_get_signature_nid(cert));
    if (!CMS_add1_signer(cms.get(), cert, key, EVP_sha1(), CMS_NOATTR) ||
        !CMS_final(cms.get(), in.get(), nullptr, flags))
        signFailed();

    ossl::BioPtr text(BIO_new(BIO_s_mem()));
    if (!text) signFailed();
    if (smime) {
        if (!SMIME_write_CMS(text.get(), cms.get(), nullptr, 0)) signFailed();
        out += bioBytes(text.get());
        return out;
    }
    if (!PEM_write_bio_CMS_stream(text.get(), cms.get(), nullptr, 0)) signFailed();
    std::string body;
    if (!pemBody(bioBytes(text.get()), body)) signFailed();
    out += body;
    return out;
}

VerifiedCms SoftwareKeyOps::p7Verify(std::string& p7, std::string& content, bool detached, bool smime) {
    ossl::CmsPtr cms;
    BIO* rawClearText = nullptr;
    if (smime) {
        ossl::BioPtr in = readBio(p7);
        if (in) cms.reset(SMIME_read_CMS(in.get(), &rawClearText));
    } else {
        // A body without a final line end (what a page's btoa gives) still
        // needs one before the end line.
        if (p7.empty() || p7.back() != '\n') p7 += '\n';
        p7 = std::string(kCmsBegin) + "\n" + p7 + kCmsEnd;
        ossl::BioPtr in = readBio(p7);
        if (in) cms.reset(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
    }
    // The signed part of a clear-signed (multipart/signed) message.
    ossl::BioPtr clearText(rawClearText);
    if (!cms) {
        ERR_clear_error();
        Message::raise("EM0010", "簽章格式解析錯誤");
    }

    // Detached content is verified whole, zero bytes included: first as
    // text (line ends made CR LF, the form this service signs), then as the
    // exact bytes, the form other tools sign in binary mode.
    ossl::BioPtr verified;
    auto verifyAs = [&](unsigned flags) {
        ossl::BioPtr detachedContent = detached ? readBio(content) : nullptr;
        // CMS_verify copies content given in a memory BIO into one of its
        // own, which it leaks when it then refuses the signature's
        // structure; behind a buffer the content is read where it lies.
        if (detachedContent) {
            BIO* buffer = BIO_new(BIO_f_buffer());
            if (!buffer) return false;
            detachedContent.reset(BIO_push(buffer, detachedContent.release()));
        }
        verified.reset(BIO_new(BIO_s_mem()));
        bool ok = verified && (!detached || detachedContent) &&
                  CMS_verify(cms.get(), nullptr, nullptr, detached ? detachedContent.get() : clearText.get(),
                             verified.get(), CMS_NO_SIGNER_CERT_VERIFY | flags) == 1;
        ERR_clear_error();
        return ok;
    };
    if (!verifyAs(0) && !(detached && verifyAs(CMS_BINARY))) Message::raise("EM0005", "驗章失敗");

    VerifiedCms result;
    ossl::X509StackView signers(CMS_get0_signers(cms.get()));
    if (signers && sk_X509_num(signers.get()) > 0)
        result.signCert = ossl::share(sk_X509_value(signers.get(), 0));
    ERR_clear_error();
    if (!result.signCert) Message::raise("EM0079", "無法解析簽章者憑證");
    result.data = bioBytes(verified.get());
    return result;
}
