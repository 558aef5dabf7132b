// The service executable killed (SIGKILL) at any moment of a password change
// or a partner file rewrite: once it runs again, one password opens both of
// the user's key files and the service takes it, the partner file holds its
// certificates from before or after the rewrite, and nothing of the change is
// left behind. The key files lie in the user's folder or are reached through
// links (to one folder, to two, to links, or the user's folder a link).
//
// ZAV_CRASH_ROUNDS sets the number of kills (30 unless given; for password
// changes, in each layout of the key files), ZAV_CRASH_SEED the random
// delays; the figures are printed at the end:
//
//   ZAV_CRASH_ROUNDS=200 ctest -R services --verbose     (or run test_services
//   with --gtest_filter='CrashSafety.*' and ZAV_BINARY_DIR set)

#include <Poco/Net/WebSocket.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "base/AtomicFile.h"
#include "pki/Pkcs12File.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

std::string changeRequest(const std::string& user, const std::string& pin, const std::string& newPin) {
    return svctest::requestText({{"type", "0"}, {"slot", user}, {"pin", pin}, {"newPin", newPin}});
}

// Files in `folder` that a finished change does not leave: the journal and
// temporary files.
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name == AtomicFile::JOURNAL_NAME || name.find(".tmp") != std::string::npos) found.push_back(name);
    }
    if (dir) ::closedir(dir);
    return found;
}

// Serial numbers of the certificates of a partner file, in order; empty with
// `opened` false when it does not open.
std::vector<std::string> partnerSerials(const std::string& path, bool& opened) {
    opened = false;
    std::vector<std::string> serials;
    try {
        std::unique_ptr<Pkcs12File> file =
            Pkcs12File::open(svctest::World::get().context()->keyStore, path, "");
        serials = testpki::serialsOf(file->certificateList());
        opened = true;
    } catch (const std::exception&) {
    }
    return serials;
}

// A kill at a random moment of a request sent on a connection of its own:
// the delays spread over 0 to 6/5 of `span`.
void killDuring(ServiceProcess& service, const std::string& path, const std::string& message,
                std::chrono::microseconds span, std::mt19937& random) {
    std::unique_ptr<Poco::Net::WebSocket> ws = TestServer::connect(service.port(), path);
    std::uniform_int_distribution<long> delay(0, span.count() * 6 / 5);
    ws->sendFrame(message.data(), static_cast<int>(message.size()), Poco::Net::WebSocket::FRAME_TEXT);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    service.kill(SIGKILL);
    ASSERT_EQ(service.wait(30), 128 + SIGKILL);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CrashSafety, PasswordChangeKilledAnywhereLeavesOnePasswordForBothFiles) {
    const int rounds = envNumber("ZAV_CRASH_ROUNDS", 30);
    const unsigned seed =
        static_cast<unsigned>(envNumber("ZAV_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 random(seed);

    svctest::World& world = svctest::World::get();
    ServiceProcess service({{"KeyStore.folder", world.store().folder()}});
    ASSERT_TRUE(service.start()) << service.output();

    // The key files in the user's folder, and reached through links: the
    // files then lie (under other names) in other folders, where their
    // changes are journaled.
    using testpki::KeyFileLinks;
    for (KeyFileLinks links : {KeyFileLinks::None, KeyFileLinks::OneFolder, KeyFileLinks::TwoFolders,
                               KeyFileLinks::LinkToLink, KeyFileLinks::UserFolder}) {
        SCOPED_TRACE(testpki::nameOf(links));
        const std::string name = "crash" + std::to_string(static_cast<int>(links));
        world.store().addUser(name, "pass-0", testpki::UserFiles::AuthAndConf);
        const testpki::KeyStoreUser& user = world.store().linkKeyFiles(name, links);
        std::vector<std::string> folders = user.fileFolders;
        folders.push_back(AtomicFile::parentFolder(user.authPath));

        // How long a whole change takes here: the kills fall anywhere in it.
        std::string current = "pass-0";
        const Clock::time_point begin = Clock::now();
        svctest::Answer first = svctest::parseAnswer(
            TestServer::request(service.port(), "/ws/chgPwd", changeRequest(name, current, "pass-1")));
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
        ASSERT_TRUE(first.success) << first;
        current = "pass-1";
        const size_t logBefore = service.output().size();

        int oldKept = 0, newTaken = 0, mixed = 0, damaged = 0, refused = 0, leftBehind = 0;
        for (int round = 0; round < rounds; ++round) {
            const std::string next = "pass-" + std::to_string(round + 2);
            SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
            killDuring(service, "/ws/chgPwd", changeRequest(name, current, next), span, random);
            ASSERT_TRUE(service.start()) << service.output();

            bool opens[2][2];  // [auth, conf][current, next]
            const std::string paths[2] = {user.authPath, user.confPath};
            for (int file = 0; file < 2; ++file) {
                opens[file][0] = svctest::pkcs12Opens(paths[file], current);
                opens[file][1] = svctest::pkcs12Opens(paths[file], next);
            }
            if (!(opens[0][0] || opens[0][1]) || !(opens[1][0] || opens[1][1])) {
                ++damaged;
                ADD_FAILURE() << "a key file opens with neither password";
                break;
            }
            if (opens[0][0] != opens[1][0]) {
                ++mixed;
                ADD_FAILURE() << "one file under each password";
                break;
            }
            if (opens[0][1]) {
                ++newTaken;
                current = next;
            } else {
                ++oldKept;
            }
            for (const std::string& folder : folders) {
                const std::vector<std::string> left = leftovers(folder);
                if (!left.empty()) {
                    ++leftBehind;
                    ADD_FAILURE() << "left behind in " << folder << ": " << left[0];
                }
            }
            // The service itself takes the password that opens the files.
            svctest::Answer sign = svctest::parseAnswer(TestServer::request(
                service.port(), "/ws/sign",
                svctest::requestText(
                    {{"type", "0"}, {"slot", name}, {"pin", current}, {"data", "after a crash"}})));
            if (!sign.success) {
                ++refused;
                ADD_FAILURE() << "the service refuses the password that opens the files: " << sign;
            }
        }
        EXPECT_EQ(fs::is_symlink(user.authPath),
                  links != KeyFileLinks::None && links != KeyFileLinks::UserFolder);
        EXPECT_EQ(fs::is_symlink(AtomicFile::parentFolder(user.authPath)), links == KeyFileLinks::UserFolder);
        const std::string log = service.output().substr(logBefore);
        std::cout << "crash loop, " << testpki::nameOf(links) << ": " << rounds << " kills (seed " << seed
                  << ", delays 0-" << span.count() * 6 / 5 << " us): old password kept " << oldKept
                  << ", new password taken " << newTaken << ", mixed " << mixed << ", damaged " << damaged
                  << ", refused " << refused << ", left behind " << leftBehind
                  << "; changes finished at start-up " << count(log, "stopped half way was finished")
                  << ", undone " << count(log, "stopped half way was undone") << ", temporary files removed "
                  << count(log, "temporary file(s) of interrupted writes") << " times" << std::endl;
        EXPECT_EQ(oldKept + newTaken, rounds);
    }
}

TEST(CrashSafety, PartnerFileRewriteKilledAnywhereLeavesTheOldOrTheNewFile) {
    const int rounds = envNumber("ZAV_CRASH_ROUNDS", 30);
    const unsigned seed =
        static_cast<unsigned>(envNumber("ZAV_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 random(seed);

    svctest::World& world = svctest::World::get();
    svctest::PartnerFileGuard restore;
    world.store().addUser("crashtp", "crashtp-pass", testpki::UserFiles::Single);
    const std::string tp = world.store().tpPath();
    ServiceProcess service({{"KeyStore.folder", world.store().folder()}});
    ASSERT_TRUE(service.start()) << service.output();

    // Each round imports a new partner or deletes the last one imported.
    auto importRequest = [](const testpki::TestCert& cert) {
        return svctest::requestText({{"type", "0"}, {"slot", "crashtp"}, {"authCert", cert.certPem()}});
    };
    auto deleteRequest = [](const testpki::TestCert& cert) {
        return svctest::requestText({{"type", "0"}, {"remoteDn", svctest::serialHex(cert.x509())}});
    };
    std::vector<testpki::TestCert> newcomers;
    for (int i = 0; i <= rounds; ++i)
        newcomers.push_back(testpki::makeLeaf("Crash Partner " + std::to_string(i), world.store().root));

    bool opened = false;
    std::vector<std::string> current = partnerSerials(tp, opened);
    ASSERT_TRUE(opened);
    const Clock::time_point begin = Clock::now();
    svctest::Answer first = svctest::parseAnswer(
        TestServer::request(service.port(), "/ws/importCert", importRequest(newcomers[0])));
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    ASSERT_TRUE(first.success) << first;
    current.push_back(svctest::serialHex(newcomers[0].x509()));
    const testpki::TestCert* imported = &newcomers[0];

    int before = 0, after = 0, other = 0, damaged = 0, leftBehind = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::vector<std::string> next = current;
        std::string message;
        if (imported) {
            message = deleteRequest(*imported);
            next.erase(std::find(next.begin(), next.end(), svctest::serialHex(imported->x509())));
        } else {
            const testpki::TestCert& cert = newcomers[static_cast<size_t>(round) + 1];
            message = importRequest(cert);
            next.push_back(svctest::serialHex(cert.x509()));
        }
        killDuring(service, imported ? "/ws/delTpCert" : "/ws/importCert", message, span, random);
        ASSERT_TRUE(service.start()) << service.output();

        const std::vector<std::string> found = partnerSerials(tp, opened);
        if (!opened) {
            ++damaged;
            ADD_FAILURE() << "the partner file does not open";
            break;
        }
        if (found == current) {
            ++before;
        } else if (found == next) {
            ++after;
            current = next;
            imported = imported ? nullptr : &newcomers[static_cast<size_t>(round) + 1];
        } else {
            ++other;
            ADD_FAILURE() << "the partner file holds neither the old nor the new list";
            break;
        }
        const std::vector<std::string> left = leftovers(world.store().folder());
        if (!left.empty()) {
            ++leftBehind;
            ADD_FAILURE() << "left behind: " << left[0];
        }
    }
    std::cout << "partner file crash loop: " << rounds << " kills (seed " << seed << ", delays 0-"
              << span.count() * 6 / 5 << " us): old file kept " << before << ", new file taken " << after
              << ", neither " << other << ", damaged " << damaged << ", left behind " << leftBehind
              << "; temporary files removed "
              << count(service.output(), "temporary file(s) of interrupted writes") << " times" << std::endl;
    EXPECT_EQ(before + after, rounds);
}
