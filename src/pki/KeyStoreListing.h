#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "pki/PartnerEntry.h"
#include "pki/UserEntry.h"

class KeyStoreFolder;

// The JSON texts that list the key store's users and partners, appended to
// `out`. Each returns `out`.
namespace KeyStoreListing {

// {"filename": the user's name}
std::string& appendUser(std::string& out, const UserEntry& user);
// {"subject", "subjectCn", "serialNo", "notBefore", "notAfter", "isCA"}
std::string& appendPartner(std::string& out, const PartnerEntry& partner);

// The users of a scan of `store`, leaving out (with a warning, also to the
// store's log) those whose folder others may change. The one without
// `users` scans first.
std::string& listUsers(std::string& out, const UserList& users, const KeyStoreFolder& store);
std::string& listUsers(std::string& out, const KeyStoreFolder& store);
// The partners of a scan; with a `usage` ("Auth", else encipherment) only
// end-entity certificates for that usage. The one without `partners` scans
// first.
std::string& listPartners(std::string& out, const std::string& usage, const PartnerList& partners);
std::string& listPartners(std::string& out, const std::string& usage, const KeyStoreFolder& store);
// Certificates with their usage, issuer and whether they are a CA; one per
// serial number.
std::string& listCertificates(std::string& out, STACK_OF(X509) * certificates);
std::string& listCertificates(std::string& out, const std::vector<X509*>& certificates);

}  // namespace KeyStoreListing
