#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "base/Owned.h"

// A signed XML document whose signature checked out.
struct VerifiedXml {
    // "Verify Success".
    std::string data;
    // The signer's certificate from the signature's X509Data; never null.
    ossl::X509Ptr signCert;
};

// The XML signature work the services ask for (XmlSignature), reached through
// a table. Xerces-C and xml-security-c bring some thirty libraries with them
// (ICU, curl, GnuTLS, Kerberos, LDAP...), whose loading was a third of the
// service's start; the service process therefore loads them, with the XML
// signature code, as a module on the first XML request, while the tests,
// tools and fuzzers link them as usual. Either way the functions are the
// same and throw as XmlSignature says.
struct XmlStack {
    std::string& (*envelopingSign)(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                   std::string& out);
    std::string& (*envelopedSign)(X509* cert, EVP_PKEY* privateKey, const std::string& xml,
                                  const std::string& referenceId, const std::string& signatureId,
                                  std::string& out);
    VerifiedXml (*verifyFirst)(const std::string& xml);

    // The table, the module loaded on the first call (once, whichever
    // thread comes first). Null when the module cannot be loaded; the
    // console and the log then say why, once.
    static const XmlStack* get();
};

// What the module hands out: the table of the functions linked with it.
const XmlStack& linkedXmlStack();

// The module's one exported function.
extern "C" const XmlStack* zav_xml_stack();
