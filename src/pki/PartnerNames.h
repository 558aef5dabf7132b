#pragma once

#include <openssl/x509.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/Owned.h"

// Which certificate may carry a name the user already trusts.
//
// A signature names its signer by the subject of the certificate that came
// with it, and a page may import any certificate. Once the partner file
// holds a partner's certificate, its name is that partner's: another
// certificate with the same subject (or one that reads the same where the
// services show it) is believed only when it is that certificate or its
// renewal, issued with the same issuer key (the same CA, or for a
// self-signed partner the partner's own key). A certificate deleted from
// the partner file keeps its name reserved, so that deleting a partner
// and then importing a look-alike gains nothing.
//
// Built once per version of the partner file (and of the record of its
// deleted certificates) and shared, read-only, by the requests that use it.
class PartnerNames {
public:
    // `current`: the partner file's certificates, in file order; `deleted`:
    // those deleted from it. The certificates are shared, not copied.
    PartnerNames(STACK_OF(X509) * current, const std::vector<X509*>& deleted);

    // Empty when `candidate` may carry its subject: no certificate here
    // carries that name, or each one that does is `candidate` itself or one
    // that `candidate` renews. Otherwise why not, naming the certificate
    // whose name it copies.
    std::string clash(X509* candidate) const;

    // Whether `candidate` renews `known` (which carries the same subject):
    // both name the same issuer and one key among `issuers` verifies the
    // signatures of both. A self-signed `known` must be among `issuers` for
    // its own key to count.
    static bool renews(X509* candidate, X509* known, const std::vector<X509*>& issuers);

    size_t size() const { return _known.size(); }

private:
    struct Known {
        ossl::X509Ptr certificate;
        std::string shownName;  // the subject as the services show it
        bool deleted = false;
    };
    // The certificates here whose subject is `name`.
    std::vector<X509*> named(const X509_NAME* name) const;

    std::vector<Known> _known;
    std::unordered_multimap<unsigned long, size_t> _bySubject;  // subject hash -> position
    std::unordered_multimap<std::string, size_t> _byShownName;  // shown subject -> position
};
