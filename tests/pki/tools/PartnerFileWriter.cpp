// A process that rewrites a partner file, for the crash tests: each rewrite
// adds one certificate when the file lacks it and removes it otherwise, the
// way an import and a delete do.
//
//   zav_partner_writer TP.pfx cert.pem STEP   one rewrite; the process kills
//                                             itself at STEP of the write
//                                             (created, half, written,
//                                             synced, renamed)
//   zav_partner_writer TP.pfx cert.pem loop   rewrites until killed; writes
//                                             one byte to descriptor 3 after
//                                             each finished rewrite
//
// Console lines go to standard output; the test discards them.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/AtomicFile.h"
#include "base/Owned.h"
#include "pki/KeyStoreFolder.h"
#include "pki/PasswordGuard.h"
#include "pki/Pkcs12File.h"
#include "pki/X509Parser.h"

namespace {

AtomicFile::Step crashStep;

bool crashHere(AtomicFile::Step step) {
    if (step == crashStep) ::raise(SIGKILL);
    return true;
}

bool parseStep(const std::string& name, AtomicFile::Step& step) {
    const struct {
        const char* name;
        AtomicFile::Step step;
    } steps[] = {{"created", AtomicFile::Step::TempCreated},
                 {"half", AtomicFile::Step::HalfWritten},
                 {"written", AtomicFile::Step::Written},
                 {"synced", AtomicFile::Step::Synced},
                 {"renamed", AtomicFile::Step::Renamed}};
    for (const auto& candidate : steps) {
        if (name == candidate.name) {
            step = candidate.step;
            return true;
        }
    }
    return false;
}

void rewrite(const KeyStoreFolder& store, const std::string& path, X509* certificate) {
    std::lock_guard<std::recursive_mutex> writer(store.partnerFileLock());
    std::unique_ptr<Pkcs12File> file = Pkcs12File::open(store, path, "");
    if (!file->removeTrustCert(certificate)) file->addTrustCert(certificate);
    file->save(path, "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TP.pfx cert.pem STEP|loop\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    ossl::X509Ptr certificate;
    if (FILE* pem = std::fopen(argv[2], "r")) {
        certificate.reset(PEM_read_X509(pem, nullptr, nullptr, nullptr));
        std::fclose(pem);
    }
    if (!certificate) {
        std::fprintf(stderr, "no certificate in %s\n", argv[2]);
        return 2;
    }
    const std::string mode = argv[3];
    PasswordGuard guard;
    try {
        if (mode == "loop") {
            const KeyStoreFolder store(Settings(), guard);
            for (;;) {
                rewrite(store, path, certificate.get());
                const char done = 'w';
                if (::write(3, &done, 1) != 1) return 1;
            }
        }
        if (!parseStep(mode, crashStep)) {
            std::fprintf(stderr, "unknown step %s\n", mode.c_str());
            return 2;
        }
        AtomicFile::Faults crash;
        crash.step = crashHere;
        const KeyStoreFolder store(Settings(), guard, nullptr, crash);
        rewrite(store, path, certificate.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rewrite failed: %s\n", e.what());
        return 1;
    }
    return 3;  // the crash point was never reached
}
