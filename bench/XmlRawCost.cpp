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
#include <openssl/pkcs12.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xsec/canon/XSECC14n20010315.hpp>

#include "base/CryptoSetup.h"
#include "base/Owned.h"
#include "formats/XmlToolkit.h"

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads and opens a PKCS#12 file as the key store does: the whole file, the
// MAC checked and every bag decrypted with the password.
void openPkcs12(const std::string& path, const std::string& password, ossl::PkeyPtr& key,
                ossl::X509Ptr& cert) {
    const std::string bytes = readFile(path);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    EVP_PKEY* k = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (!p12 || !PKCS12_parse(p12.get(), password.c_str(), &k, &c, &ca))
        throw std::runtime_error("PKCS#12 " + path);
    key.reset(k);
    cert.reset(c);
    ossl::X509StackPtr others(ca);
}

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

std::string rsaSign(EVP_PKEY* key, const std::string& data) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("RSA signature");
    std::string signature(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return signature;
}

bool rsaVerify(X509* cert, const std::string& data, const std::string& signature) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("%-8s cpu ms per iteration   p50 %.3f   mean %.3f   (n %zu)\n", what, ms[ms.size() / 2],
                sum / static_cast<double>(ms.size()), ms.size());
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
    const std::string xml = readFile(xmlPath);

    std::vector<double> sign, verify;
    std::string signature;
    ossl::X509Ptr signer;
    for (long i = 0; i < n; ++i) {
        double start = cpuMs();
        ossl::PkeyPtr key;
        openPkcs12(p12, password, key, signer);
        signature = rsaSign(key.get(), canonicalDigest(xml));
        sign.push_back(cpuMs() - start);
    }
    for (long i = 0; i < n; ++i) {
        double start = cpuMs();
        ossl::PkeyPtr key, partnerKey;
        ossl::X509Ptr cert, partner;
        openPkcs12(p12, password, key, cert);
        openPkcs12(partners, "", partnerKey, partner);
        if (!rsaVerify(signer.get(), canonicalDigest(xml), signature))
            throw std::runtime_error("RSA verification");
        verify.push_back(cpuMs() - start);
    }
    report("sign", sign);
    report("verify", verify);
    ERR_clear_error();
    return 0;
}
