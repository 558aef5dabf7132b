// The raw cost of an XML signature request, measured in a small loop in one
// thread: what no implementation of XML_EnvelopingSign can avoid (open the
// user's key file with its password, parse and canonicalise the document,
// one RSA signature), and what XML_Verify cannot avoid (open the key file
// and the partner file, parse and canonicalise, one RSA verification). The
// service's CPU per request is judged against these figures.
//
//   zav_xml_rawcost --p12 Auth_alice.pfx --password PW --partners TP.pfx --xml doc.xml [-n 200]
//
// Prints CPU milliseconds per iteration (median and mean) for each loop.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>

#include "RawCost.h"
#include "base/CryptoSetup.h"
#include "base/Owned.h"
#include "formats/XmlToolkit.h"

namespace {

// The document's canonical form (C14N 1.0 without comments) and its SHA-256.
std::string canonicalDigest(const std::string& xml) {
    xml::XmlOwned<xercesc::DOMDocument> document = XmlToolkit::parse(xml);
    XSECC14n20010315 canon(document.get(), document->getDocumentElement());
    canon.setCommentsProcessing(false);
    std::string bytes;
    unsigned char buffer[4096];
    for (XMLSize_t n; (n = canon.outputBuffer(buffer, sizeof buffer)) > 0;)
        bytes.append(reinterpret_cast<char*>(buffer), n);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

int main(int argc, char** argv) {
    std::string p12, password, partners, xmlPath;
    long n = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--p12")
            p12 = argv[i + 1];
        else if (arg == "--password")
            password = argv[i + 1];
        else if (arg == "--partners")
            partners = argv[i + 1];
        else if (arg == "--xml")
            xmlPath = argv[i + 1];
        else if (arg == "-n")
            n = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (p12.empty() || partners.empty() || xmlPath.empty() || n <= 0) {
        std::cerr << "usage: zav_xml_rawcost --p12 FILE --password PW --partners TP.pfx --xml FILE [-n N]\n";
        return 2;
    }
    CryptoSetup::init();
    XmlToolkit::setUp();
    const std::string xml = rawcost::readFile(xmlPath);

    std::vector<double> sign, verify;
    std::string signature;
    ossl::X509Ptr signer;
    for (long i = 0; i < n; ++i) {
        double start = rawcost::threadCpuMs();
        rawcost::KeyFile user = rawcost::openKeyFile(p12, password);
        signature = rawcost::rsaSign(user.key.get(), canonicalDigest(xml));
        signer = std::move(user.cert);
        sign.push_back(rawcost::threadCpuMs() - start);
    }
    for (long i = 0; i < n; ++i) {
        double start = rawcost::threadCpuMs();
        rawcost::KeyFile user = rawcost::openKeyFile(p12, password);
        rawcost::KeyFile partner = rawcost::openKeyFile(partners, "");
        rawcost::rsaVerify(signer.get(), canonicalDigest(xml), signature);
        verify.push_back(rawcost::threadCpuMs() - start);
    }
    rawcost::report("sign", 8, sign);
    rawcost::report("verify", 8, verify);
    ERR_clear_error();
    return 0;
}
