/*
 * Reads an X.509 certificate once, in the constructor, into plain strings, numbers and flags, and
 * answers from those copies afterwards. The free helpers decode names, times and DER; _parseCert3
 * calls them in turn, and toJson and both forms of checkCertValid use what it stored. pem and
 * verifyCert go back to the certificate itself, so it has to stay alive for them. A field that is
 * missing or cannot be decoded keeps its reset value instead of raising an error; errors are
 * raised by checkCertValid and verifyCert.
 */
#include "pki/X509Parser.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/Message.h"
#include "base/Owned.h"
#include "base/TextCodec.h"
#include "pki/PartnerNames.h"

// The position is the bit number in the key usage extension, the same index _parseCert3 uses for
// _keyUsage, so the order must not change: entry 0 is digitalSignature and entry 3 is
// dataEncipherment.
const char* const X509Parser::usagesDesc[9] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                               "dataEncipherment", "keyAgreement",   "keyCertSign",
                                               "cRLSign",          "encipherOnly",   "decipherOnly"};

namespace {

using ossl::Owned;

// Owned takes its release function as a template argument, and these give it one for each OpenSSL
// type. Freeing a list frees its elements too, so what the loops below borrow from a list must be
// copied before its holder goes.
void freeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
void freeDistPoints(CRL_DIST_POINTS* p) { CRL_DIST_POINTS_free(p); }
void freeInfoAccess(AUTHORITY_INFO_ACCESS* a) { AUTHORITY_INFO_ACCESS_free(a); }
void freeBitString(ASN1_BIT_STRING* b) { ASN1_BIT_STRING_free(b); }

using BnPtr = ossl::BignumPtr;
using OsslStringPtr = ossl::TextPtr;
using Utf8Ptr = ossl::BytesPtr;
using GeneralNamesPtr = Owned<GENERAL_NAMES, freeGeneralNames>;
using DistPointsPtr = Owned<CRL_DIST_POINTS, freeDistPoints>;
using InfoAccessPtr = Owned<AUTHORITY_INFO_ACCESS, freeInfoAccess>;
using BitStringPtr = Owned<ASN1_BIT_STRING, freeBitString>;

// The string's bytes as they are, without conversion. The length comes from OpenSSL and not from a
// terminator, so a NUL inside the value is kept. Null and empty strings both give an empty result.
std::string asn1Bytes(const ASN1_STRING* s) {
    if (!s) return std::string();
    const unsigned char* data = ASN1_STRING_get0_data(s);
    int length = ASN1_STRING_length(s);
    if (!data || length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

// UTF8String is taken byte for byte; other string types go through OpenSSL's
// conversion. A value that cannot be converted gives nothing.
std::string attributeText(const ASN1_STRING* value) {
    if (!value) return std::string();
    if (ASN1_STRING_type(value) == V_ASN1_UTF8STRING) return asn1Bytes(value);
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    // OpenSSL allocates the converted text. It is held before the length is checked, so that the
    // early return releases it as well.
    Utf8Ptr owned(utf8);
    if (length <= 0 || !utf8) {
        ERR_clear_error();
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
}

// A known object gives its short name, such as "CN"; an unknown one gives its dotted number, so
// that attributes OpenSSL has no name for still get distinct keys in readName.
std::string objectShortName(const ASN1_OBJECT* object) {
    if (!object) return std::string();
    int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        const char* sn = OBJ_nid2sn(nid);
        if (sn) return sn;
    }
    char buffer[128];
    int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0) return std::string();
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it to fit. The
    // limit of 127 keeps the copy inside the 128-byte buffer.
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
}

// One distinguished name in the forms the parser stores: both reading directions as text, the
// values by attribute type, and the common name by itself.
struct NameParts {
    std::string oneLine, revLine;
    std::map<std::string, std::string> attributes;
    std::string commonName;
};

// Collects the entries in certificate order, then joins them forwards and backwards. C=TW, O=X,
// CN=Y gives the one-line form "C=TW, O=X, CN=Y" and the reversed form "CN=Y, O=X, C=TW".
// Separators and equals signs inside a value are not escaped, so the text cannot be split back
// into attributes reliably.
NameParts readName(const X509_NAME* name) {
    NameParts parts;
    if (!name) return parts;
    std::vector<std::string> entries;
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry) continue;
        std::string type = objectShortName(X509_NAME_ENTRY_get_object(entry));
        std::string value = attributeText(X509_NAME_ENTRY_get_data(entry));
        entries.push_back(type + "=" + value);
        // A type that occurs more than once has its values run together without a separator: OU=A
        // and OU=B give "AB" under "OU". The text lines keep them as separate entries.
        parts.attributes[type] += value;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) parts.oneLine += ", ";
        parts.oneLine += entries[i];
    }
    // The index is unsigned, so it is tested before it is lowered; a plain countdown to zero would
    // wrap round and never end.
    for (size_t i = entries.size(); i-- > 0;) {
        if (i + 1 != entries.size()) parts.revLine += ", ";
        parts.revLine += entries[i];
    }
    // The lookup adds an empty "CN" when the name has none. The map is therefore never empty for a
    // name that was read, and toJson writes the CN member even if its value is empty.
    parts.commonName = parts.attributes["CN"];
    return parts;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), so that
// certificate times are taken as UTC whatever the machine's time zone.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year. For 2000-03-01 the era is 5 and the day within it 0, so the result is 5
    // * 146097 - 719468 = 11017.
    y -= m <= 2;
    // Division rounds towards zero, so negative years are shifted first to get the era below; yoe
    // then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// All zero means that no time was read; timeSeconds looks for a zero year and month to recognise
// this.
struct TimeFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Gives 0 both for text that ends too early and for characters that are not digits, so readTime
// can ask for positions past the end, as with a time that has no seconds.
int twoDigits(const std::string& text, size_t at) {
    if (at + 2 > text.size()) return 0;
    char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
}

// The two ASN.1 time types differ in the width of the year; from the month on the layout is the
// same, and `at` marks where it starts. Any zone suffix is left unread. A null time or another
// string type gives all zeros.
TimeFields readTime(const ASN1_TIME* time) {
    TimeFields f;
    if (!time) return f;
    const std::string text = asn1Bytes(time);
    size_t at = 0;
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        f.year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
        at = 4;
    } else if (ASN1_STRING_type(time) == V_ASN1_UTCTIME) {
        int yy = twoDigits(text, 0);
        f.year = yy < 70 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else {
        return f;
    }
    f.month = twoDigits(text, at);
    f.day = twoDigits(text, at + 2);
    f.hour = twoDigits(text, at + 4);
    f.minute = twoDigits(text, at + 6);
    f.second = twoDigits(text, at + 8);
    return f;
}

// Prints the fields as read, without carrying out-of-range values over as timeSeconds does. A time
// that was not read appears as "0000-00-00 00:00:00 GMT".
std::string timeText(const TimeFields& f) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d GMT", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return buffer;
}

int64_t timeSeconds(const TimeFields& f) {
    // A time that was not read counts as second 0, the start of 1970. As an end of validity that
    // makes checkCertValid treat the certificate as expired.
    if (f.year == 0 && f.month == 0) return 0;
    // Out-of-range fields are carried over like timegm does.
    int64_t months = static_cast<int64_t>(f.year) * 12 + (f.month - 1);
    // Rounds down, so that the month below lands in 1 to 12. Year 2024 with month 13 makes 24300
    // months, which is year 2025, month 1. Excess days, hours, minutes and seconds carry over in
    // the plain sums that follow.
    int64_t year = months >= 0 ? months / 12 : (months - 11) / 12;
    unsigned month = static_cast<unsigned>(months - year * 12) + 1;
    int64_t days = daysFromCivil(year, month, 1) + (f.day - 1);
    return days * 86400 + static_cast<int64_t>(f.hour) * 3600 + f.minute * 60 + f.second;
}

std::string upperHex(const unsigned char* data, size_t length) {
    std::string out;
    TextCodec::binToHex(reinterpret_cast<const char*>(data), static_cast<int>(length), out);
    return out;
}

// A minimal DER reader for the subject directory attributes, which OpenSSL
// 3.0 has no decoder for. Every read is bounds-checked; indefinite lengths
// are refused (DER only).
struct Der {
    // The unread range, end excluded. The bytes are borrowed, so the buffer behind them must
    // outlive the reader and the items it hands out.
    const unsigned char* p;
    const unsigned char* end;

    struct Item {
        unsigned tag = 0;  // first identifier octet
        const unsigned char* content = nullptr;
        size_t length = 0;
    };

    // Reads one element and steps past it, without entering its content; a nested level gets a
    // reader of its own over content and length. The position moves only on success, but after a
    // failure the item may already hold a new tag.
    bool next(Item& item) {
        if (p >= end) return false;
        const unsigned char* q = p;
        item.tag = *q++;
        // The number of such a tag follows in further octets, the last of which has its top bit
        // clear. They are skipped and not stored, so two high tags can look alike in item.tag.
        if ((item.tag & 0x1f) == 0x1f) {  // high tag number form
            while (q < end && (*q & 0x80)) ++q;
            if (q >= end) return false;
            ++q;
        }
        if (q >= end) return false;
        size_t length = *q++;
        // With the top bit set, the low seven bits tell how many length octets follow, most
        // significant first: 82 01 00 (hex) means two octets and a length of 256. The count is
        // limited to the size of size_t, so no leading octet is shifted out.
        if (length & 0x80) {
            size_t count = length & 0x7f;
            if (count == 0 || count > sizeof(size_t)) return false;
            length = 0;
            for (size_t i = 0; i < count; ++i) {
                if (q >= end) return false;
                length = (length << 8) | *q++;
            }
        }
        // Compared with what is left, not by adding to the pointer: a huge length could carry q +
        // length past the buffer or make it wrap.
        if (length > static_cast<size_t>(end - q)) return false;
        item.content = q;
        item.length = length;
        p = q + length;
        return true;
    }
};

// Whole identifier octets, as Der::Item::tag holds them: SEQUENCE and SET include the constructed
// bit 0x20, so 0x10 becomes 0x30 and 0x11 becomes 0x31.
constexpr unsigned kSequence = 0x30;
constexpr unsigned kSet = 0x31;
constexpr unsigned kOid = 0x06;

// Decodes SEQUENCE OF SEQUENCE { OID, SET OF value } into, per attribute, the
// content octets of its first value (absent when the SET is empty). False when
// the extension does not have that shape.
bool decodeDirectoryAttributes(const ASN1_OCTET_STRING* data,
                               std::vector<std::pair<bool, std::string>>& out) {
    if (!data) return false;
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    int length = ASN1_STRING_length(data);
    if (!bytes || length <= 0) return false;
    Der outer{bytes, bytes + length};
    Der::Item sequence;
    // The outer sequence must fill the extension exactly; bytes after it count as a wrong shape.
    // The check on each attribute's fields below does the same one level down.
    if (!outer.next(sequence) || sequence.tag != kSequence || outer.p != outer.end) return false;
    Der attributes{sequence.content, sequence.content + sequence.length};
    Der::Item attribute;
    while (attributes.p < attributes.end) {
        if (!attributes.next(attribute) || attribute.tag != kSequence) return false;
        Der fields{attribute.content, attribute.content + attribute.length};
        Der::Item type, values;
        if (!fields.next(type) || type.tag != kOid) return false;
        if (!fields.next(values) || values.tag != kSet || fields.p != fields.end) return false;
        Der set{values.content, values.content + values.length};
        Der::Item first;
        if (set.p < set.end) {
            if (!set.next(first)) return false;
            out.emplace_back(true, std::string(reinterpret_cast<const char*>(first.content), first.length));
        } else {
            // An attribute without a value still takes its place, because the caller picks
            // attributes by position. On a later failure `out` keeps what was decoded so far, so
            // it is to be used only when the result is true.
            out.emplace_back(false, std::string());
        }
    }
    return true;
}

}  // namespace

X509Parser::X509Parser(X509* certificate, const std::string& cardType)
    : _cert(certificate), _cardType(cardType) {
    _parseCert3();
}

// Resets all fields before reading, so a null certificate leaves empty texts, a key size of -1 and
// no key usage. The order of the sections matters little, since each reads the certificate anew;
// the error queue is cleared along the way and at the end, so that a failed optional decode is not
// taken for the failure of a later OpenSSL call on this thread.
void X509Parser::_parseCert3() {
    _thumbPrint.clear();
    _version = 0;
    _serialDec.clear();
    _serialHex.clear();
    _issuerOneLine.clear();
    _issuerRevLine.clear();
    _subjectOneLine.clear();
    _subjectRevLine.clear();
    _issuer.clear();
    _subject.clear();
    _issuerCN.clear();
    _subjectCN.clear();
    _sigAlgName.clear();
    _sigAlgNid = 0;
    _publicKeyType.clear();
    _publicKeySize = -1;
    _ecCurveName.clear();
    _notBefore.clear();
    _notAfter.clear();
    _notBeforeTime = _notAfterTime = 0;
    _citizenId.clear();
    _companyId.clear();
    _subjectAltNames.clear();
    _ocspUrls.clear();
    _crlUrls.clear();
    for (bool& bit : _keyUsage) bit = false;
    if (!_cert) return;

    // Thumbprint
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The digest covers the certificate's whole DER encoding and serves as an identifier. If it
    // cannot be computed, the thumbprint stays empty.
    if (X509_digest(_cert, EVP_sha1(), digest, &digestLength) == 1)
        _thumbPrint = upperHex(digest, digestLength);

    // The encoding counts versions from zero: a v3 certificate holds 2 and is stored as 3.
    _version = static_cast<int>(X509_get_version(_cert)) + 1;

    // Serial number, decimal and hexadecimal (BN_bn2hex writes upper-case
    // digits, two per byte, no leading zero bytes, "0" for zero).
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(_cert)) {
        // Goes through a big number because serial numbers may be up to 20 bytes long, more than
        // any built-in integer holds. Either text stays empty if its conversion fails.
        BnPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
        if (number) {
            OsslStringPtr dec(BN_bn2dec(number.get()));
            if (dec) _serialDec = dec.get();
            OsslStringPtr hex(BN_bn2hex(number.get()));
            if (hex) _serialHex = hex.get();
        }
    }

    // The name belongs to the certificate and is not freed here; readName copies what it needs.
    // The attribute map is moved out, while commonName is a separate copy and remains usable after
    // the move.
    NameParts issuer = readName(X509_get_issuer_name(_cert));
    _issuerOneLine = issuer.oneLine;
    _issuerRevLine = issuer.revLine;
    _issuer = std::move(issuer.attributes);
    _issuerCN = issuer.commonName;

    NameParts subject = readName(X509_get_subject_name(_cert));
    _subjectOneLine = subject.oneLine;
    _subjectRevLine = subject.revLine;
    _subject = std::move(subject.attributes);
    _subjectCN = subject.commonName;

    // Outer signature algorithm
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, _cert);
    if (algorithm) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        if (object) {
            _sigAlgNid = OBJ_obj2nid(object);
            char buffer[128];
            // The last argument 0 asks for the long name where there is one, such as
            // "sha256WithRSAEncryption", unlike objectShortName, which asks for numbers only. An
            // unknown algorithm gives its dotted number, and its NID is NID_undef.
            int length = OBJ_obj2txt(buffer, sizeof buffer, object, 0);
            if (length > 0)
                _sigAlgName.assign(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
        }
    }

    // Public key kind, curve and size
    if (EVP_PKEY* key = X509_get0_pubkey(_cert)) {
        switch (EVP_PKEY_get_base_id(key)) {
            case EVP_PKEY_RSA:
                _publicKeyType = "RSA";
                break;
            case EVP_PKEY_DSA:
                _publicKeyType = "DSA";
                break;
            case EVP_PKEY_DH:
            case EVP_PKEY_DHX:
                _publicKeyType = "DH";
                break;
            case EVP_PKEY_EC:
                _publicKeyType = "ECC";
                break;
            // Other kinds, such as Ed25519, keep an empty type, and through it the size of -1 as
            // well.
            default:
                break;
        }
        if (_publicKeyType == "ECC") {
            char group[80];
            size_t length = 0;
            if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                               &length) == 1) {
                // The group name may be an OpenSSL name or a NIST one. Both are brought to
                // OpenSSL's short name, so "P-256" and "prime256v1" are stored alike as
                // "prime256v1"; a name neither lookup knows is kept as it came.
                int nid = OBJ_txt2nid(group);
                if (nid == NID_undef) nid = EC_curve_nist2nid(group);
                const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
                _ecCurveName = sn ? sn : group;
            }
        }
        if (!_publicKeyType.empty()) {
            int bits = EVP_PKEY_get_bits(key);
            _publicKeySize = bits > 0 ? bits : -1;
        }
    }
    ERR_clear_error();

    // Validity
    TimeFields notBefore = readTime(X509_get0_notBefore(_cert));
    TimeFields notAfter = readTime(X509_get0_notAfter(_cert));
    _notBefore = timeText(notBefore);
    _notAfter = timeText(notAfter);
    _notBeforeTime = timeSeconds(notBefore);
    _notAfterTime = timeSeconds(notAfter);

    // Subject alternative names
    GeneralNamesPtr altNames(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(_cert, NID_subject_alt_name, nullptr, nullptr)));
    // OpenSSL returns null when the extension is absent, cannot be decoded or occurs more than
    // once; each of these counts as having no names. The same goes for the distribution points and
    // the access descriptions below.
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames.get(), i);
        if (!name) continue;
        switch (name->type) {
            case GEN_EMAIL:
            case GEN_DNS:
            case GEN_URI:
                _subjectAltNames.push_back(asn1Bytes(name->d.ia5));
                break;
            case GEN_IPADD:
                // Four bytes are an IPv4 address. An IPv6 address has sixteen and is left out of
                // the list.
                if (name->d.iPAddress && ASN1_STRING_length(name->d.iPAddress) == 4) {
                    const unsigned char* a = ASN1_STRING_get0_data(name->d.iPAddress);
                    char buffer[24];
                    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
                    _subjectAltNames.push_back(buffer);
                }
                break;
            default:
                break;
        }
    }

    // CRL distribution points
    DistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(_cert, NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        if (!point || !point->distpoint) continue;
        const DIST_POINT_NAME* name = point->distpoint;
        // Type 0 holds full names, type 1 a name relative to the CRL issuer. A point that gives
        // just reasons or an issuer has no distpoint and was skipped above.
        if (name->type == 0 && name->name.fullname) {
            for (int j = 0; j < sk_GENERAL_NAME_num(name->name.fullname); ++j) {
                const GENERAL_NAME* general = sk_GENERAL_NAME_value(name->name.fullname, j);
                if (!general) continue;
                switch (general->type) {
                    case GEN_EMAIL:
                    case GEN_DNS:
                    case GEN_URI:
                        _crlUrls.push_back(asn1Bytes(general->d.ia5));
                        break;
                    case GEN_DIRNAME:
                        // A directory name has no string value of its own;
                        // its one-line form stands for it.
                        _crlUrls.push_back(readName(general->d.directoryName).oneLine);
                        break;
                    default:
                        break;
                }
            }
        } else if (name->type == 1 && name->name.relativename) {
            // Adds the bare attribute values, without their types or the issuer's name they are
            // relative to. Together with the directory names above, this means that an entry of
            // _crlUrls need not be a URL.
            for (int j = 0; j < sk_X509_NAME_ENTRY_num(name->name.relativename); ++j) {
                const X509_NAME_ENTRY* entry = sk_X509_NAME_ENTRY_value(name->name.relativename, j);
                if (entry) _crlUrls.push_back(attributeText(X509_NAME_ENTRY_get_data(entry)));
            }
        }
    }

    // OCSP responders
    InfoAccessPtr access(
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(_cert, NID_info_access, nullptr, nullptr)));
    for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
        const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
        // The same extension also lists where to get the issuer's certificate; those entries have
        // another method and are passed over.
        if (!description || !description->location || OBJ_obj2nid(description->method) != NID_ad_OCSP)
            continue;
        if (description->location->type == GEN_URI)
            _ocspUrls.push_back(asn1Bytes(description->location->d.ia5));
    }

    // Key usage, wherever the extension stands
    int usageAt = X509_get_ext_by_NID(_cert, NID_key_usage, -1);
    if (usageAt >= 0) {
        BitStringPtr bits(static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(X509_get_ext(_cert, usageAt))));
        // Bit 0 is the highest bit of the first octet: a value of 90 (hex) sets bits 0 and 3,
        // digitalSignature and dataEncipherment. Bits beyond the encoded length read as 0, so a
        // one-octet value leaves decipherOnly false.
        if (bits)
            for (int n = 0; n < 9; ++n) _keyUsage[n] = ASN1_BIT_STRING_get_bit(bits.get(), n) != 0;
    }

    // Identity numbers from the subject directory attributes. MOICA citizen
    // certificates carry the ID as the second attribute; business
    // certificates carry three or more, the company ID third.
    for (int i = 0; i < X509_get_ext_count(_cert); ++i) {
        X509_EXTENSION* extension = X509_get_ext(_cert, i);
        if (!extension ||
            OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_directory_attributes)
            continue;
        std::vector<std::pair<bool, std::string>> attributes;
        // An extension of another shape is passed over like an absent one. The vector is new for
        // each extension, so a partly decoded one leaves nothing behind.
        if (!decodeDirectoryAttributes(X509_EXTENSION_get_data(extension), attributes)) continue;
        const bool business = attributes.size() >= 3;
        // Positions count from zero: with three attributes the third (index 2) is the company ID,
        // with two the second (index 1) is the citizen ID. With a single attribute index 1 does
        // not exist, and both IDs stay as they were.
        const size_t index = business ? 2 : 1;
        Message::info(business ? "判斷為***工商憑證***" : "判斷為***自然人憑證***");
        if (index < attributes.size()) {
            // Both are cleared so that at most one ID is set: if several such extensions qualify,
            // the last one decides. The value is the content octets as they stand, whatever string
            // type they were tagged with.
            _citizenId.clear();
            _companyId.clear();
            if (attributes[index].first) (business ? _companyId : _citizenId) = attributes[index].second;
        }
    }
    ERR_clear_error();
}

std::string X509Parser::pem() const {
    if (!_cert) return std::string();
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), _cert) != 1) {
        ERR_clear_error();
        return std::string();
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is
    // released on return.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data) return std::string();
    return std::string(data, static_cast<size_t>(length));
}

// Appends one object to whatever `out` already holds and returns the same string. Card type, OCSP
// address and the two IDs are left out when empty; texts such as the serial number or the dates
// are written even then.
std::string& X509Parser::toJson(std::string& out) const {
    bool first = true;
    out += '{';
    if (!_cardType.empty()) TextCodec::appendJsonMember(out, first, "cardType", _cardType);
    TextCodec::appendJsonMember(out, first, "serialNumber", _serialDec);
    TextCodec::appendJsonMember(out, first, "serialNumberHex", _serialHex);
    TextCodec::appendJsonMember(out, first, "sigAlogName", _sigAlgName);
    if (!_issuer.empty()) TextCodec::appendJsonMember(out, first, "issuerCN", _issuerCN);
    TextCodec::appendJsonMember(out, first, "issuerRevDN", _issuerRevLine);
    TextCodec::appendJsonMember(out, first, "notBeforeDate", _notBefore);
    TextCodec::appendJsonMember(out, first, "notAfterDate", _notAfter);
    if (!_subject.empty()) TextCodec::appendJsonMember(out, first, "subjectCN", _subjectCN);
    TextCodec::appendJsonMember(out, first, "subjectRevDN", _subjectRevLine);
    if (!_ocspUrls.empty()) TextCodec::appendJsonMember(out, first, "ocsp", _ocspUrls.front());
    if (!_citizenId.empty()) TextCodec::appendJsonMember(out, first, "citizenID", _citizenId);
    if (!_companyId.empty()) TextCodec::appendJsonMember(out, first, "companyID", _companyId);
    // Follows dataEncipherment() alone: "0" when it holds and "1" otherwise, which includes a
    // certificate without any key usage.
    TextCodec::appendJsonMember(out, first, "usageSignature", dataEncipherment() ? "0" : "1");
    TextCodec::appendJsonMember(out, first, "filler", "OK");
    out += '}';
    return out;
}

void X509Parser::checkCertValid(bool encryptionUse) const {
    checkCertValid(encryptionUse, static_cast<int64_t>(std::time(nullptr)));
}

// Key usage is judged before the dates, so an expired certificate with the wrong usage is reported
// for its usage. Both ends of the validity period are included: `now` equal to _notAfterTime still
// passes.
void X509Parser::checkCertValid(bool encryptionUse, int64_t now) const {
    if (!encryptionUse && !digitalSignature()) {
        Message::raise("EM0019", "不合法的keyUsage");
    }
    if (encryptionUse && !dataEncipherment()) {
        Message::raise("EM0085", "加密憑證的keyUsage不合法");
    }
    if (now < _notBeforeTime) {
        // Message::raise throws and does not return, so the general code on the next line is
        // reached for signing use only. The expiry check below relies on this too.
        if (encryptionUse) Message::raise("EM0086", "加密憑證尚未合法");
        Message::raise("EM0012", "憑證尚未合法");
    }
    if (now > _notAfterTime) {
        if (encryptionUse) Message::raise("EM0087", "加密憑證已過期");
        Message::raise("EM0011", "憑證已過期");
    }
}

void X509Parser::verifyCert(STACK_OF(X509) * chain, STACK_OF(X509) * trusted, X509* certificate,
                            const PartnerNames* names) const {
    (void)chain;  // issuers come from the trusted list only
    // A certificate passed in is checked in place of the parser's own; with neither, the call ends
    // in EM0016.
    X509* subject = certificate ? certificate : _cert;
    ossl::StorePtr store(X509_STORE_new());
    ossl::StoreCtxPtr context(X509_STORE_CTX_new());
    // An empty trusted list trusts nothing, not even a self-signed certificate.
    ossl::X509StackPtr emptyList(sk_X509_new_null());
    // Remains the reported reason when verification never starts, be it for want of a certificate
    // or because OpenSSL could not set up its objects.
    std::string reason = "no certificate";
    bool ok = false;
    if (subject && store && context && emptyList &&
        X509_STORE_CTX_init(context.get(), store.get(), subject, nullptr) == 1) {
        // Issuers are looked up in this stack instead of the store, which is there because the
        // context needs one. The stack is borrowed, not copied, so it must last until verification
        // is done. Partial chains are not enabled: the chain has to end in a self-signed
        // certificate from the list.
        X509_STORE_CTX_set0_trusted_stack(context.get(), trusted ? trusted : emptyList.get());
        ok = X509_verify_cert(context.get()) == 1;
        if (!ok) reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        // A chain of trusted certificates still says nothing of whose name a
        // certificate in it may carry.
        STACK_OF(X509)* built = ok && names ? X509_STORE_CTX_get0_chain(context.get()) : nullptr;
        // The chain belongs to the context and starts with the checked certificate, followed by
        // its issuers. An empty answer from clash means no objection; the first other answer ends
        // the loop and becomes the reason in EM0016. Without `names`, or after a failed
        // verification, there is no chain to walk.
        for (int i = 0; built && ok && i < sk_X509_num(built); ++i) {
            reason = names->clash(sk_X509_value(built, i));
            ok = reason.empty();
        }
    }
    ERR_clear_error();
    if (!ok) {
        Message::raise("EM0016", "Verify Cert. Chain Fail: %s", reason.c_str());
    }
    Message::info("Certificate Chain verified ok");
}

// Gives the reversed form for a bare name, built by the same readName as _subjectRevLine and
// _issuerRevLine, so the texts can be compared directly. A null name gives an empty string.
std::string X509Parser::reversedName(const X509_NAME* name) { return readName(name).revLine; }
