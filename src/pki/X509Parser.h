#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class PartnerNames;

// Reads one X.509 certificate once and keeps every text and flag the
// services show or test. The certificate handle is borrowed: the caller keeps
// it alive as long as the reader.
class X509Parser {
public:
    static const char* const usagesDesc[9];

    X509Parser(X509* certificate = nullptr, const std::string& cardType = std::string());

    // Fills every item from the certificate; run once by the constructor.
    void _parseCert3();

    X509* certificate() const { return _cert; }
    const std::string& cardType() const { return _cardType; }

    const std::string& subjectRevLine() const { return _subjectRevLine; }
    const std::string& issuerRevLine() const { return _issuerRevLine; }
    const std::string& subjectOneLine() const { return _subjectOneLine; }
    const std::string& issuerOneLine() const { return _issuerOneLine; }
    const std::string& serialHex() const { return _serialHex; }
    const std::string& serialDec() const { return _serialDec; }
    const std::string& thumbPrint() const { return _thumbPrint; }
    int certVersion() const { return _version; }
    const std::map<std::string, std::string>& subject() const { return _subject; }
    const std::map<std::string, std::string>& issuer() const { return _issuer; }
    const std::string& subjectCN() const { return _subjectCN; }
    const std::string& issuerCN() const { return _issuerCN; }
    const std::string& signatureAlgorithm() const { return _sigAlgName; }
    int signatureAlgorithmNid() const { return _sigAlgNid; }
    const std::string& publicKeyType() const { return _publicKeyType; }
    int publicKeySize() const { return _publicKeySize; }
    const std::string& publicKeyECCurveName() const { return _ecCurveName; }
    const std::string& notBefore() const { return _notBefore; }
    const std::string& notAfter() const { return _notAfter; }
    int64_t notBeforeTime() const { return _notBeforeTime; }
    int64_t notAfterTime() const { return _notAfterTime; }
    const std::string& citizenID() const { return _citizenId; }
    const std::string& companyID() const { return _companyId; }
    const std::vector<std::string>& subjectAltNames() const { return _subjectAltNames; }
    const std::vector<std::string>& ocspUrls() const { return _ocspUrls; }
    const std::vector<std::string>& crlUrls() const { return _crlUrls; }
    // keyUsage bits 0..8 in the order of usagesDesc
    const bool* keyUsage() const { return _keyUsage; }
    bool digitalSignature() const { return _keyUsage[0]; }
    bool dataEncipherment() const { return _keyUsage[3]; }

    // The certificate in PEM form with its BEGIN/END lines; empty without one.
    std::string pem() const;

    // Appends the certificate description (a JSON object) to `out`.
    std::string& toJson(std::string& out) const;

    // Key usage and validity period; throws the code text on failure.
    void checkCertValid(bool encryptionUse) const;
    // The same check at a given instant (seconds since 1970, UTC).
    void checkCertValid(bool encryptionUse, int64_t now) const;

    // Chain check against `trusted` only; `chain` takes no part in the
    // decision. A null certificate means the reader's own. With `names`,
    // every certificate of the chain must also carry its name by right (a
    // signer that copies a partner's name fails). Throws "EM0016".
    void verifyCert(STACK_OF(X509) * chain, STACK_OF(X509) * trusted, X509* certificate = nullptr,
                    const PartnerNames* names = nullptr) const;

    // A name in the reversed one-line form the services show (subjectRevLine).
    static std::string reversedName(const X509_NAME* name);

private:
    X509* _cert;
    std::string _cardType;
    std::string _thumbPrint;
    int _version = 0;
    std::string _serialDec, _serialHex;
    std::string _issuerOneLine, _issuerRevLine, _subjectOneLine, _subjectRevLine;
    std::map<std::string, std::string> _issuer, _subject;
    std::string _issuerCN, _subjectCN;
    std::string _sigAlgName;
    int _sigAlgNid = 0;
    std::string _publicKeyType;
    int _publicKeySize = -1;
    std::string _ecCurveName;
    std::string _notBefore, _notAfter;
    int64_t _notBeforeTime = 0, _notAfterTime = 0;
    std::string _citizenId, _companyId;
    std::vector<std::string> _subjectAltNames, _ocspUrls, _crlUrls;
    bool _keyUsage[9] = {false, false, false, false, false, false, false, false, false};
};
