#include "formats/KXFormatter.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Message.h"
#include "base/TextCodec.h"
#include "formats/SoftwareKeyOps.h"

#ifndef ZAV_KX_ENVELOPE_IV
#define ZAV_KX_ENVELOPE_IV "cab wolf"
#endif
static_assert(sizeof(ZAV_KX_ENVELOPE_IV) == 9, "the envelope IV is eight characters");
const char KXFormatter::ENVELOPE_IV[9] = ZAV_KX_ENVELOPE_IV;

namespace {

constexpr size_t DES3_KEY_SIZE = 24;
constexpr size_t DES3_BLOCK_SIZE = 8;
// Peers carry segment lengths in 32-bit signed numbers: nothing longer is written.
constexpr size_t MAX_ITEM = INT32_MAX;
constexpr int MAX_LENGTH_DIGITS = 16;
constexpr int BASE64_LINE = 76;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Key material never outlives its use in freed memory.
class Wiped {
public:
    explicit Wiped(std::string& secret) : _secret(secret) {}
    ~Wiped() {
        if (!_secret.empty()) OPENSSL_cleanse(&_secret[0], _secret.size());
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    std::string& _secret;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The signed-data reader takes a digit count of 0 ("00") as an empty
// segment; the envelope reader wants at least one digit and a length that
// fits a 32-bit signed number.
enum class Lengths { SignedData, Envelope };

// Reads the segment at `pos` into `content` and moves past it. False when
// the prefix is malformed or the segment runs past the end of `body`.
bool readSegment(const std::string& body, size_t& pos, Lengths rule, std::string& content) {
    size_t remaining = body.size() - pos;
    if (remaining < 2 || !isDigit(body[pos]) || !isDigit(body[pos + 1])) return false;
    const size_t digits = static_cast<size_t>((body[pos] - '0') * 10 + (body[pos + 1] - '0'));
    if (digits > MAX_LENGTH_DIGITS || (rule == Lengths::Envelope && digits == 0)) return false;
    remaining -= 2;
    if (digits > remaining) return false;
    // Sixteen digits stay below 2^54: the sum never wraps.
    uint64_t length = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = body[pos + 2 + i];
        if (!isDigit(c)) return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    if (rule == Lengths::Envelope && length > static_cast<uint64_t>(INT32_MAX)) return false;
    remaining -= digits;
    if (length > remaining) return false;
    content.assign(body, pos + 2 + digits, static_cast<size_t>(length));
    pos += 2 + digits + static_cast<size_t>(length);
    return true;
}

// Skips the three header lines (by their lengths only, as peers write
// different wordings) and decodes the base64 body that follows.
bool decodeBody(const std::string& text, std::string& body) {
    size_t pos = 0;
    for (int line = 1; line <= 3; ++line) {
        const size_t length = std::strlen(KXFormatter::KXP7B_HEADER[line]);
        if (text.size() - pos < length) return false;
        pos += length;
        while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    }
    const size_t rest = text.size() - pos;
    if (rest > static_cast<size_t>(INT_MAX)) return false;
    TextCodec::base64_decode(text.data() + pos, static_cast<int>(rest), body);
    return true;
}

ossl::X509Ptr decodeCertificate(const std::string& der) {
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = bytes(der);
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return cert;
}

bool appendSegment(std::string& body, const std::string& content) {
    if (content.size() > MAX_ITEM) return false;
    body += KXFormatter::segmentLengthFormat(static_cast<uint32_t>(content.size()));
    body += content;
    return true;
}

// The certificate's DER form as a segment, sized by the certificate itself;
// an absent certificate is the empty segment.
bool appendCertificate(std::string& body, X509* cert) {
    if (!cert) {
        body += KXFormatter::segmentLengthFormat(0);
        return true;
    }
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return false;
    std::string der(static_cast<size_t>(length), '\0');
    unsigned char* p = bytes(der);
    if (i2d_X509(cert, &p) != length) return false;
    return appendSegment(body, der);
}

// Header lines, empty line, then the body in base64 lines of 76 characters.
void appendText(const std::string& body, std::string& out) {
    const char* const* header = KXFormatter::KXP7B_HEADER;
    for (int line = 1; line <= 3; ++line) {
        out += header[line];
        out += header[0];
    }
    out += header[0];
    TextCodec::base64_encode(bytes(body), static_cast<unsigned int>(body.size()), out, BASE64_LINE,
                             TextCodec::_newline);
}

const unsigned char* envelopeIv() { return reinterpret_cast<const unsigned char*>(KXFormatter::ENVELOPE_IV); }

// Triple-DES CBC with the envelope IV and PKCS#7 padding (checked when deciphering).
bool des3(bool encrypt, const std::string& key, const std::string& in, std::string& out) {
    if (key.size() != DES3_KEY_SIZE || in.size() > MAX_ITEM) return false;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, bytes(key), envelopeIv(),
                                  encrypt ? 1 : 0) != 1)
        return false;
    out.assign(in.size() + DES3_BLOCK_SIZE, '\0');
    int written = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &written, bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes(out) + written, &last) != 1)
        return false;
    out.resize(static_cast<size_t>(written + last));
    return true;
}

// RSA PKCS#1 v1.5 encryption under a certificate's public key.
bool rsaEncrypt(X509* cert, const unsigned char* in, size_t length, std::string& out) {
    EVP_PKEY* publicKey = cert ? X509_get0_pubkey(cert) : nullptr;
    ossl::PkeyCtxPtr ctx(publicKey ? EVP_PKEY_CTX_new(publicKey, nullptr) : nullptr);
    size_t size = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, length) != 1)
        return false;
    out.assign(size, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), bytes(out), &size, in, length) != 1) return false;
    out.resize(size);
    return true;
}

// What a reader found, for the console. Data and signature came with the
// request and stay off the console; their sizes are enough to follow it.
void logContents(const KXContent& content) {
    Message::debug(">>>>>[len=%zu] tag=[data]", content.data.size());
    Message::debug(">>>>>[len=%zu] tag=[sign]", content.signature.size());
}

[[noreturn]] void doesNotParse() { Message::raise("EM0010", "簽章格式解析錯誤"); }

[[noreturn]] void envelopeFailed() {
    ERR_clear_error();
    Message::raise("EM0088", "產生數位信封失敗");
}

[[noreturn]] void contentDoesNotDecipher() {
    ERR_clear_error();
    Message::raise("EM0076", "解密失敗");
}

}  // namespace

std::string KXFormatter::segmentLengthFormat(uint32_t len) {
    // Unsigned, so a length above 2^31 never turns into a negative number.
    char digits[16];
    int count = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(len));
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%02d%s", count, digits);
    return prefix;
}

std::string& KXFormatter::toKXSign(X509* signCert, X509* cryptCert, const std::string& data,
                                   const std::string& signature, std::string& out) {
    std::string body;
    if (!appendSegment(body, data) || !appendSegment(body, signature) || !appendCertificate(body, signCert) ||
        !appendCertificate(body, cryptCert) || body.size() > MAX_ITEM) {
        ERR_clear_error();
        Message::raise("EM0015", "簽章失敗");
    }
    appendText(body, out);
    return out;
}

KXContent KXFormatter::readSigned(const std::string& text) {
    std::string body;
    if (!decodeBody(text, body)) doesNotParse();
    std::string items[4];
    size_t pos = 0;
    for (std::string& item : items)
        if (!readSegment(body, pos, Lengths::SignedData, item)) doesNotParse();
    // Whatever follows the fourth segment is not part of the text.

    KXContent content{std::move(items[0]), std::move(items[1]), decodeCertificate(items[2]),
                      decodeCertificate(items[3])};
    logContents(content);
    return content;
}

std::string& KXFormatter::toKXEnvelope(X509* signCert, X509* cryptCert, const std::string& data,
                                       const std::string& signature, std::string& out) {
    if (!cryptCert) envelopeFailed();

    // Never an envelope under a key that is not random.
    std::string key(DES3_KEY_SIZE, '\0');
    Wiped wipeKey(key);
    if (RAND_bytes(bytes(key), static_cast<int>(key.size())) != 1) envelopeFailed();

    std::string inner;
    std::string enciphered, wrappedKey, wrappedIv;
    if (!appendSegment(inner, data) || !appendSegment(inner, signature) ||
        !des3(true, key, inner, enciphered) || !rsaEncrypt(cryptCert, bytes(key), key.size(), wrappedKey))
        envelopeFailed();
    Message::debug(">>>>>[len=%zu] tag=[3DES KEY]", wrappedKey.size());
    if (!rsaEncrypt(cryptCert, envelopeIv(), DES3_BLOCK_SIZE, wrappedIv)) envelopeFailed();

    std::string body;
    if (!appendSegment(body, enciphered) || !appendSegment(body, wrappedKey) ||
        !appendSegment(body, wrappedIv) || !appendCertificate(body, signCert) ||
        !appendCertificate(body, cryptCert) || body.size() > MAX_ITEM)
        envelopeFailed();
    appendText(body, out);
    return out;
}

KXContent KXFormatter::openEnvelope(const std::string& text, EVP_PKEY* privateKey) {
    std::string body;
    if (!decodeBody(text, body)) doesNotParse();
    // ciphertext, wrapped key, wrapped IV, sender's and receiver's certificates
    std::string items[5];
    size_t pos = 0;
    for (std::string& item : items)
        if (!readSegment(body, pos, Lengths::Envelope, item)) doesNotParse();

    // A null key raises here like a key that does not unwrap.
    std::string key;
    Wiped wipeKey(key);
    SoftwareKeyOps::decryptRSA(items[1], key, privateKey);
    // The IV is the format's constant; the wrapped copy is not needed.
    std::string inner;
    if (key.size() != DES3_KEY_SIZE || !des3(false, key, items[0], inner)) contentDoesNotDecipher();

    KXContent content;
    size_t innerPos = 0;
    if (!readSegment(inner, innerPos, Lengths::Envelope, content.data) ||
        !readSegment(inner, innerPos, Lengths::Envelope, content.signature))
        doesNotParse();
    content.signCert = decodeCertificate(items[3]);
    content.cryptCert = decodeCertificate(items[4]);
    return content;
}
