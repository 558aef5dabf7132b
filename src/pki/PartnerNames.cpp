/*
 * Decides whether a certificate may carry its subject name, given the current and deleted
 * certificates of a partner file. The constructor lists them all and indexes their positions by
 * subject hash and by displayed name. clash() collects the holders of a candidate's name through
 * both indexes and accepts the candidate if it is identical to, or renews, each of them. Nothing
 * changes after construction, so the lookups take no lock.
 */
#include "pki/PartnerNames.h"

#include <openssl/err.h>

#include "pki/X509Parser.h"

namespace {

// A failed hash gives 0, which merely picks a bucket: lookups by hash confirm the match with
// sameName().
unsigned long subjectHash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok ? hash : 0;
}

bool sameName(const X509_NAME* a, const X509_NAME* b) { return a && b && X509_NAME_cmp(a, b) == 0; }

// `certificate`'s signature verifies with the public key of `issuer`.
bool signedBy(X509* certificate, X509* issuer) {
    // A borrowed key, not to be freed here; it is null when the issuer's key can't be decoded, and
    // then nothing counts as signed.
    EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
    const bool ok = key && X509_verify(certificate, key) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

PartnerNames::PartnerNames(STACK_OF(X509) * current, const std::vector<X509*>& deleted) {
    auto add = [this](X509* certificate, bool wasDeleted) {
        if (!certificate) return;
        Known known;
        known.certificate = ossl::share(certificate);
        known.shownName = X509Parser::reversedName(X509_get_subject_name(certificate));
        known.deleted = wasDeleted;
        // The indexes hold positions, not pointers, because `_known` moves its elements as it
        // grows. The position is taken before the push, so it is that of the new element.
        const size_t at = _known.size();
        _bySubject.emplace(subjectHash(X509_get_subject_name(certificate)), at);
        _byShownName.emplace(known.shownName, at);
        _known.push_back(std::move(known));
    };
    for (int i = 0; current && i < sk_X509_num(current); ++i) add(sk_X509_value(current, i), false);
    for (X509* certificate : deleted) add(certificate, true);
    ERR_clear_error();
}

std::vector<X509*> PartnerNames::named(const X509_NAME* name) const {
    std::vector<X509*> found;
    auto range = _bySubject.equal_range(subjectHash(name));
    for (auto it = range.first; it != range.second; ++it) {
        X509* certificate = _known[it->second].certificate.get();
        if (sameName(X509_get_subject_name(certificate), name)) found.push_back(certificate);
    }
    return found;
}

// Compares issuer names first, which is cheap, then looks for one key that verifies both
// signatures. It doesn't compare subjects; clash() does that before calling.
bool PartnerNames::renews(X509* candidate, X509* known, const std::vector<X509*>& issuers) {
    if (!sameName(X509_get_issuer_name(candidate), X509_get_issuer_name(known))) return false;
    for (X509* issuer : issuers)
        if (signedBy(known, issuer) && signedBy(candidate, issuer)) return true;
    return false;
}

std::string PartnerNames::clash(X509* candidate) const {
    if (!candidate) return std::string();
    const X509_NAME* subject = X509_get_subject_name(candidate);
    const std::string shown = X509Parser::reversedName(subject);
    // Everything that carries the name, by its encoding or as it is shown.
    std::vector<size_t> carriers;
    // A holder usually turns up in both indexes; it is examined once.
    auto take = [&](size_t at) {
        for (size_t seen : carriers)
            if (seen == at) return;
        carriers.push_back(at);
    };
    auto bySubject = _bySubject.equal_range(subjectHash(subject));
    for (auto it = bySubject.first; it != bySubject.second; ++it)
        if (sameName(X509_get_subject_name(_known[it->second].certificate.get()), subject)) take(it->second);
    auto byShown = _byShownName.equal_range(shown);
    for (auto it = byShown.first; it != byShown.second; ++it) take(it->second);

    for (size_t at : carriers) {
        const Known& known = _known[at];
        X509* holder = known.certificate.get();
        // The same certificate may be listed as current or deleted; it doesn't clash with itself.
        if (X509_cmp(candidate, holder) == 0) continue;
        // A renewal keeps the subject itself; one that only reads the same
        // is a look-alike whatever its issuer.
        if (sameName(X509_get_subject_name(holder), subject) &&
            renews(candidate, holder, named(X509_get_issuer_name(holder))))
            continue;
        // The first holder that is neither identical nor renewed settles the answer, even if
        // others would accept the candidate.
        X509Parser parser(holder);
        return shown + " carries the name of " +
               (known.deleted ? "a certificate deleted from the partner file"
                              : "a certificate of the partner file") +
               " (serial " + parser.serialHex() + ", issued by " + parser.issuerRevLine() +
               ") but is neither that certificate nor its renewal";
    }
    return std::string();
}
