#include "formats/SmimeEnvelope.h"

#include <openssl/buffer.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>

#include "base/Message.h"
#include "base/Owned.h"
#include "base/TextCodec.h"

namespace {

// A memory stream whose buffer is wiped when freed: it holds plaintext.
ossl::BioPtr secretBuffer() { return ossl::BioPtr(BIO_new(BIO_s_secmem())); }

bool fail() {
    ERR_clear_error();
    return false;
}

}  // namespace

bool SmimeEnvelope::seal(X509* recipient, const std::string& content, std::string& out) {
    // Key transport only: another key type would silently turn the message
    // into key agreement, which the readers of this format do not expect.
    EVP_PKEY* publicKey = recipient ? X509_get0_pubkey(recipient) : nullptr;
    if (!publicKey || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA || content.size() > INT_MAX)
        return fail();

    ossl::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    ossl::X509StackView recipients(sk_X509_new_null());
    if (!in || !recipients || !sk_X509_push(recipients.get(), recipient)) return fail();
    // Binary: the content goes in byte for byte, line ends included.
    ossl::CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
    ossl::BioPtr text(BIO_new(BIO_s_mem()));
    if (!cms || !text || !SMIME_write_CMS(text.get(), cms.get(), nullptr, 0)) return fail();

    char* bytes = nullptr;
    long length = BIO_get_mem_data(text.get(), &bytes);
    if (length <= 0) return fail();
    out.append(bytes, static_cast<size_t>(length));
    return true;
}

bool SmimeEnvelope::open(EVP_PKEY* key, X509* cert, const std::string& text, std::string& content) {
    content.clear();
    if (!key || text.size() > INT_MAX) return fail();
    // The content key travels under PKCS#1 v1.5, whose decryption with the
    // wrong private key may yield a well-formed key by chance (and OpenSSL
    // hands back a random one rather than tell): about one message in 256
    // would then "open" as garbage. A key that is not the certificate's never
    // gets that far.
    if (cert && X509_check_private_key(cert, key) != 1) return fail();
    ossl::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in) return fail();
    BIO* rawSignedPart = nullptr;
    ossl::CmsPtr cms(SMIME_read_CMS(in.get(), &rawSignedPart));
    // Set only for a clear-signed message, which is no envelope.
    ossl::BioPtr signedPart(rawSignedPart);
    if (!cms || signedPart || CMS_get0_type(cms.get()) == nullptr ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        return fail();

    ossl::BioPtr plain = secretBuffer();
    // No flags: the deciphered bytes come out as they are, MIME headers and
    // line ends included.
    if (!plain || CMS_decrypt(cms.get(), key, cert, nullptr, plain.get(), 0) != 1) return fail();
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(plain.get(), &buffer);
    if (buffer && buffer->length > 0) content.assign(buffer->data, buffer->length);
    ERR_clear_error();
    return true;
}

std::string& SmimeEnvelope::toKXSmimeCMSCrypt(X509*, EVP_PKEY*, X509* recipientCert, const std::string& data,
                                              const std::string&, std::string& out, STACK_OF(X509) *) {
    std::string content = std::string(CMS_TEXT_HEADER[1]) + CMS_TEXT_HEADER[0] + CMS_TEXT_HEADER[0] + data;
    const bool sealed = seal(recipientCert, content, out);
    OPENSSL_cleanse(&content[0], content.size());
    if (!sealed) Message::raise("EM0071", "進行資料加密, 過程錯誤");
    return out;
}

std::string SmimeEnvelope::decipherToHex(EVP_PKEY* privateKey, X509* cert, const std::string& text) {
    std::string plain;
    if (!open(privateKey, cert, text, plain)) Message::raise("EC0001", "解密錯誤");
    std::string hex;
    TextCodec::binToHex(plain, hex);
    if (!plain.empty()) OPENSSL_cleanse(&plain[0], plain.size());
    return hex;
}
