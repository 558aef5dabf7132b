// The service executable killed (SIGKILL) at any moment of a password change:
// once it runs again, one password opens both of the user's key files, the
// service takes it, and nothing of the change is left behind.
//
// ZAV_CRASH_ROUNDS sets the number of kills (30 unless given), ZAV_CRASH_SEED
// the random delays; the figures are printed at the end:
//
//   ZAV_CRASH_ROUNDS=200 ctest -R services --verbose     (or run test_services
//   with --gtest_filter='CrashSafety.*' and ZAV_BINARY_DIR set)

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <Poco/Net/WebSocket.h>

#include "base/AtomicFile.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using Clock = std::chrono::steady_clock;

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

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CrashSafety, PasswordChangeKilledAnywhereLeavesOnePasswordForBothFiles) {
    const int rounds = envNumber("ZAV_CRASH_ROUNDS", 30);
    const unsigned seed = static_cast<unsigned>(envNumber("ZAV_CRASH_SEED", static_cast<int>(std::random_device{}())));
    std::mt19937 random(seed);

    svctest::World& world = svctest::World::get();
    const testpki::KeyStoreUser& user =
        world.store().addUser("crash", "pass-0", testpki::UserFiles::AuthAndConf);
    const std::string folder = AtomicFile::parentFolder(user.authPath);
    ServiceProcess service({{"KeyStore.folder", world.store().folder()}});
    ASSERT_TRUE(service.start()) << service.output();

    // How long a whole change takes here: the kills fall anywhere in it.
    std::string current = "pass-0";
    const Clock::time_point begin = Clock::now();
    svctest::Answer first =
        svctest::parseAnswer(TestServer::request(service.port(), "/ws/chgPwd", changeRequest("crash", current, "pass-1")));
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    ASSERT_TRUE(first.success) << first;
    current = "pass-1";

    int oldKept = 0, newTaken = 0, mixed = 0, damaged = 0, refused = 0, leftBehind = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string next = "pass-" + std::to_string(round + 2);
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        {
            std::unique_ptr<Poco::Net::WebSocket> ws = TestServer::connect(service.port(), "/ws/chgPwd");
            const std::string message = changeRequest("crash", current, next);
            std::uniform_int_distribution<long> delay(0, span.count() * 6 / 5);
            ws->sendFrame(message.data(), static_cast<int>(message.size()), Poco::Net::WebSocket::FRAME_TEXT);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            service.kill(SIGKILL);
            ASSERT_EQ(service.wait(30), 128 + SIGKILL);
        }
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
        const std::vector<std::string> left = leftovers(folder);
        if (!left.empty()) {
            ++leftBehind;
            ADD_FAILURE() << "left behind: " << left[0];
        }
        // The service itself takes the password that opens the files.
        svctest::Answer sign = svctest::parseAnswer(TestServer::request(
            service.port(), "/ws/sign",
            svctest::requestText({{"type", "0"}, {"slot", "crash"}, {"pin", current}, {"data", "after a crash"}})));
        if (!sign.success) {
            ++refused;
            ADD_FAILURE() << "the service refuses the password that opens the files: " << sign;
        }
    }
    const std::string log = service.output();
    std::cout << "crash loop: " << rounds << " kills (seed " << seed << ", delays 0-" << span.count() * 6 / 5
              << " us): old password kept " << oldKept << ", new password taken " << newTaken << ", mixed " << mixed
              << ", damaged " << damaged << ", refused " << refused << ", left behind " << leftBehind
              << "; changes finished at start-up " << count(log, "stopped half way was finished") << ", undone "
              << count(log, "stopped half way was undone") << ", temporary files removed "
              << count(log, "temporary file(s) of interrupted writes") << " times" << std::endl;
    EXPECT_EQ(oldKept + newTaken, rounds);
}
