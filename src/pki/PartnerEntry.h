#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Owned.h"

// One certificate of a partner file, with what the listings show of it.
class PartnerEntry {
public:
    PartnerEntry(const std::string& tpPath, X509* certificate);

    // The partner file it is in.
    const std::string& path() const { return _path; }
    const std::string& tpPath() const { return _path; }
    X509* certificate() const { return _certificate.get(); }
    EVP_PKEY* publicKey() const { return _publicKey.get(); }

    const std::string& subjectRevLine() const { return _subjectRevLine; }
    const std::string& subjectCN() const { return _subjectCN; }
    const std::string& serialHex() const { return _serialHex; }
    const std::string& notBefore() const { return _notBefore; }
    const std::string& notAfter() const { return _notAfter; }
    bool isCA() const { return _isCA; }
    bool dataEncipherment() const { return _dataEncipherment; }
    bool digitalSignature() const { return _digitalSignature; }

private:
    std::string _path;
    ossl::X509Ptr _certificate;
    ossl::PkeyPtr _publicKey;
    std::string _subjectRevLine, _subjectCN, _serialHex, _notBefore, _notAfter;
    bool _isCA = false, _dataEncipherment = false, _digitalSignature = false;
};

using PartnerEntryPtr = std::shared_ptr<const PartnerEntry>;
using PartnerList = std::vector<PartnerEntryPtr>;
// A scan's list, never changed once published (see UserListPtr).
using PartnerListPtr = std::shared_ptr<const PartnerList>;
