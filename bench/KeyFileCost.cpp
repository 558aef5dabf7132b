// What the iteration counts of a key file cost, measured in small loops in
// one thread, for files protected with each of the given counts (key bag,
// encrypted safe and MAC alike; PBES2 with AES-256-CBC and HMAC-SHA-256, as
// the key store writes them):
//
//   open     the whole file read, the MAC checked and every bag decrypted
//            with the password: what every key-file request does once per
//            key file it opens
//   rewrite  what a password change does to one file besides its backup and
//            the atomic write: the file opened, read again bag by bag and
//            rebuilt under the new password (Pkcs12Content), and read back
//
//   zav_keyfile_rawcost [-n 20] [--counts 2048,100000,600000] [--folder DIR]
//
//   floor    with --floor KEYFILE PASSWORD PARTNERFILE PASSWORD instead: what a
//            key-file signature cannot avoid, the two files opened as above
//            and one RSA PKCS#1 v1.5 signature with SHA-256 over 1 KB
//
// The files are made in DIR (a fresh temporary folder by default). Rounds
// take every count in turn. Prints CPU milliseconds per iteration (median
// and mean) for each loop and count.

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "RawCost.h"
#include "base/AtomicFile.h"
#include "base/CryptoSetup.h"
#include "base/Owned.h"
#include "pki/Pkcs12Content.h"

namespace {

using rawcost::openKeyFile;
using rawcost::readFile;
using rawcost::report;
using rawcost::threadCpuMs;

const char* const kPassword = "bench pass";

// A self-signed RSA-2048 certificate and its key in one PKCS#12 file, every
// part protected with `iterations`.
std::string makeFile(EVP_PKEY* key, X509* cert, int iterations) {
    ossl::Pkcs12Ptr p12(PKCS12_create(kPassword, "bench", key, cert, nullptr, NID_aes_256_cbc,
                                      NID_aes_256_cbc, iterations, iterations, 0));
    unsigned char* out = nullptr;
    const int length = p12 ? i2d_PKCS12(p12.get(), &out) : -1;
    if (length <= 0) throw std::runtime_error("PKCS12_create");
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return der;
}

ossl::X509Ptr selfSigned(EVP_PKEY* key) {
    ossl::X509Ptr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0)
        throw std::runtime_error("certificate");
    return cert;
}

// A password change's rebuild of the file at `path`: as the key store does
// it, with the open first and the read-back last.
void rewrite(const std::string& path) {
    rawcost::KeyFile opened = openKeyFile(path, kPassword);
    const std::string file = readFile(path);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    ossl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
    if (!p12) throw std::runtime_error("PKCS#12");
    Pkcs12Content content(*p12, kPassword, path);
    content.followCertificates(opened.cert.get(), opened.others.get());
    const std::string der = content.encode("new bench pass");
    p = reinterpret_cast<const unsigned char*>(der.data());
    ossl::Pkcs12Ptr back(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (!back || PKCS12_parse(back.get(), "new bench pass", &key, &cert, &others) != 1)
        throw std::runtime_error("read back");
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
}

std::vector<int> parseCounts(const std::string& text) {
    std::vector<int> counts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        counts.push_back(std::stoi(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return counts;
}

}  // namespace

// The floor of a key-file signature: both files opened, one signature.
int measureFloor(int n, const std::string& keyFile, const std::string& keyPassword,
                 const std::string& partnerFile, const std::string& partnerPassword) {
    const std::string data(1024, 'd');
    std::vector<double> floor;
    for (int round = 0; round < n; ++round) {
        const double start = threadCpuMs();
        rawcost::KeyFile opened = openKeyFile(keyFile, keyPassword);
        openKeyFile(partnerFile, partnerPassword);
        rawcost::rsaSign(opened.key.get(), data);
        floor.push_back(threadCpuMs() - start);
    }
    report("floor", 30, floor);
    return 0;
}

int main(int argc, char** argv) {
    int n = 20;
    std::vector<std::string> floorFiles;
    std::vector<int> counts = {2048, 100000, 600000};
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n" && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else if (arg == "--counts" && i + 1 < argc) {
            counts = parseCounts(argv[++i]);
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--floor" && i + 4 < argc) {
            floorFiles.assign(argv + i + 1, argv + i + 5);
            i += 4;
        } else {
            std::cerr << "usage: zav_keyfile_rawcost [-n 20] [--counts 2048,100000,600000] [--folder DIR]\n"
                         "       zav_keyfile_rawcost [-n 20] --floor KEYFILE PASSWORD PARTNERFILE PASSWORD\n";
            return 2;
        }
    }
    try {
        CryptoSetup::init();
        if (!floorFiles.empty())
            return measureFloor(n, floorFiles[0], floorFiles[1], floorFiles[2], floorFiles[3]);
        bool madeFolder = false;
        if (folder.empty()) {
            char pattern[] = "/tmp/zav-keyfile-XXXXXX";
            if (!mkdtemp(pattern)) throw std::runtime_error("temporary folder");
            folder = pattern;
            madeFolder = true;
        }
        ossl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
        if (!key) throw std::runtime_error("RSA key");
        ossl::X509Ptr cert = selfSigned(key.get());
        std::map<int, std::string> paths;
        for (int count : counts) {
            paths[count] = folder + "/iter-" + std::to_string(count) + ".p12";
            if (!AtomicFile::write(paths[count], makeFile(key.get(), cert.get(), count)))
                throw std::runtime_error("cannot write " + paths[count]);
        }
        std::map<int, std::vector<double>> opens, rewrites;
        for (int round = 0; round < n; ++round) {
            for (int count : counts) {
                double start = threadCpuMs();
                openKeyFile(paths[count], kPassword);
                opens[count].push_back(threadCpuMs() - start);
                start = threadCpuMs();
                rewrite(paths[count]);
                rewrites[count].push_back(threadCpuMs() - start);
            }
        }
        for (int count : counts) report("open, " + std::to_string(count) + " iterations", 30, opens[count]);
        for (int count : counts)
            report("rewrite, " + std::to_string(count) + " iterations", 30, rewrites[count]);
        if (madeFolder) {
            for (const auto& entry : paths) std::remove(entry.second.c_str());
            ::rmdir(folder.c_str());
        }
    } catch (const std::exception& e) {
        std::cerr << "zav_keyfile_rawcost: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
