// Sixteen clients at once against the service executable, a mix of every kind
// of request with key files and the card, right and wrong passwords, each
// answer checked (echo, list, cert, sign, digest, selfVerify, encrypt and
// decrypt, KX, PKCS#7, S/MIME, XML, partners, login, time); the service's
// resident memory is read as the requests add up.
//
// ZAV_SOAK_REQUESTS sets the number of requests (400 unless given), and
// ZAV_SOAK_TASKS a comma-separated list of the tasks to mix (all unless
// given); the figures are printed at the end, memory at 0, 1/5, 1/2 and all
// of them (0, 2000, 5000 and 10000 for 10000 requests):
//
//   ZAV_SOAK_REQUESTS=10000 ZAV_BINARY_DIR=build tests/test_services --gtest_filter='Soak.*'

#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"
#include "services/fixtures/ServiceWorld.h"

using svctest::Answer;
using svctest::Fields;
using svctest::with;

namespace {

// Also the stride of the round numbers below: client 3 works on rounds 3, 19, 35 and so on, so no
// two clients share a round.
const int CLIENTS = 16;

// An unset or empty variable gives the fallback; text that does not begin with a number gives 0,
// as atoi does, not the fallback.
int envNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// Resident memory of a process, in kB (from /proc/<pid>/status).
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // atol skips the blanks after the six characters of the label and stops at the unit, so
    // "VmRSS:   20480 kB" gives 20480.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    // Reached when the status file cannot be opened or has no VmRSS line, for instance because the
    // process has gone.
    return -1;
}

// Resident memory in kB (from /proc/<pid>/smaps), summed under the name
// `group` gives each mapping from its permissions and file name (empty for
// anonymous memory).
template <typename Group>
std::map<std::string, long> residentBy(pid_t pid, Group group) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> sums;
    std::string line, key;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // A header starts with an address range such as "7f12a000-7f12c000", while the attribute
        // lines under it start with a label ending in a colon. The key made from a header stays in
        // force for its attribute lines until the next header.
        if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            // A mapping header: range, permissions, offset, device, inode, name.
            std::string perms, offset, device, inode, name;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields, name);
            // Strips the padding before the file name. For anonymous memory there is nothing but
            // blanks or nothing at all, find_first_not_of gives npos, and the erase leaves the
            // name empty, which is what the group functions test for.
            name.erase(0, name.find_first_not_of(' '));
            key = group(perms, name);
        } else if (first == "Rss:") {
            long kb = 0;
            fields >> kb;
            // Mappings given the same key add up here, so the result has one entry per group
            // however many mappings fall into it.
            sums[key] += kb;
        }
    }
    return sums;
}

// The totals of /proc/<pid>/smaps_rollup ("Private_Dirty" and the like), in kB.
std::map<std::string, long> rollup(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::map<std::string, long> totals;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        long kb = 0;
        // Takes lines such as "Pss: 1234 kB". The address range on the first line does not end in
        // a colon, so it is left out. If the file cannot be read the map stays empty.
        if (fields >> name >> kb && !name.empty() && name.back() == ':')
            totals[name.substr(0, name.size() - 1)] = kb;
    }
    return totals;
}

// By mapping: its file name, "[heap]", or "anonymous rw-p" and the like.
std::map<std::string, long> residentByMapping(pid_t pid) {
    return residentBy(pid, [](const std::string& perms, const std::string& name) {
        // The permissions are part of the key, so that the code (r-xp) and the writable data
        // (rw-p) of one library are counted apart.
        return (name.empty() ? "anonymous" : name) + " " + perms;
    });
}

// By kind of mapping.
std::map<std::string, long> residentByKind(pid_t pid) {
    return residentBy(pid, [](const std::string& perms, const std::string& name) -> std::string {
        // The order of the tests matters: unnamed memory is split by whether it can be written,
        // then bracketed names such as "[heap]" stand for themselves, and what is left is files.
        // Files mapped executable count as library code, the service's own program among them.
        if (name.empty())
            return perms.find('w') != std::string::npos ? "anonymous (malloc arenas, thread stacks, TLS)"
                                                        : "anonymous, not writable (guard pages)";
        if (name[0] == '[') return name;
        if (perms.find('x') != std::string::npos) return "library code";
        return "library data and other files";
    });
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return svctest::toHex(std::string(reinterpret_cast<char*>(digest), length));
}

// Compares the decoded bytes, not the hex text; text that fromHex refuses on either side counts as
// a mismatch.
bool sameBytes(const std::string& hexA, const std::string& hexB) {
    std::string a, b;
    return svctest::fromHex(hexA, a) && svctest::fromHex(hexB, b) && a == b;
}

// One kind of work a client does: one or more requests, each answer checked.
// Returns "" when every answer was right, else what was wrong.
struct Task {
    const char* name;
    // Must equal the number of requests run sends when all goes well, since the soak counts
    // progress by it. A run that gives up after a bad first answer still counts in full.
    int requests;
    // Several client threads may call the same run at once with different n, so it must not change
    // anything shared. n is the round number, used to make the data differ from one request to the
    // next.
    std::function<std::string(int n)> run;
};

}  // namespace

TEST(Soak, SixteenClientsMixedRequestsAllAnsweredRightMemoryLevels) {
    const int target = envNumber("ZAV_SOAK_REQUESTS", 400);
    svctest::World& w = svctest::World::get();
    const testpki::KeyStoreUser& user =
        w.store().addUser("soak", "soak-pass", testpki::UserFiles::AuthAndConf);
    // Wrong passwords go to a user of their own, so that whatever the service
    // does about repeated wrong passwords never reaches the right ones.
    w.store().addUser("soakwrong", "soakwrong-pass", testpki::UserFiles::Single);
    const cardtest::CardToken& token = w.card(cardtest::CardKind::Sha256);
    const int cardSlot = w.slotOf(cardtest::CardKind::Sha256);
    // Without a slot number none of the card tasks could work, so the test ends here, before the
    // service is started.
    ASSERT_GE(cardSlot, 0);
    // The user's encryption certificate is a partner (envelopes to itself),
    // and the card's CA is trusted (card signatures verify with key files).
    svctest::ExtraPartners partners(w, {&user.conf, &w.hsm().ca()});

    // Users, card and partners are all set up before the start, so the tasks do not depend on the
    // service noticing changes while it runs.
    ServiceProcess service({{"KeyStore.folder", w.store().folder()},
                            {"Card.moduleFolder", cardtest::SoftHsmCard::MODULE_FOLDER},
                            {"Card.moduleName", cardtest::SoftHsmCard::MODULE_NAME}});
    ASSERT_TRUE(service.start()) << service.output();
    const unsigned short port = service.port();
    // Builds the request text, sends it and parses the answer. All client threads share this
    // function; it holds nothing but a copy of the port. An exception thrown on the way is caught
    // in the client loop.
    auto ask = [port](const std::string& path, const Fields& fields) {
        return svctest::parseAnswer(TestServer::request(port, path, svctest::requestText(fields)));
    };
    // The two sets of credentials the tasks extend through with(): type 0 takes the user's name as
    // slot, type 2 the card's slot number.
    const Fields files{{"type", "0"}, {"slot", "soak"}, {"pin", "soak-pass"}};
    const Fields card{{"type", "2"}, {"slot", cardSlot}, {"pin", svctest::CARD_PIN}};
    // Expected signer names, worked out on the test's side from the certificates themselves, so
    // the service's answers are compared with something it did not supply.
    const std::string signer = svctest::reversedSubject(user.auth.x509());
    const std::string cardSigner = svctest::reversedSubject(token.sign.x509());
    // The label in front keeps the result non-empty even when the answer's text is empty; an empty
    // string would be taken for success.
    auto bad = [](const char* what, const Answer& a) { return std::string(what) + ": " + a.text; };

    const std::vector<Task> allTasks = {
        {"echo", 1,
         [&](int n) {
             const Fields fields{{"n", n}, {"text", "回聲 / echo"}};
             // The service is expected to give back the whole request text, not just the text
             // field, so the same serialisation is built here for the comparison. With n in it, an
             // answer meant for another round would not match.
             const std::string message = svctest::requestText(fields);
             Answer a = ask("/ws/echo", fields);
             return a.success && a.str("echo") == message ? "" : bad("echo", a);
         }},
        {"list", 1,
         [&](int) {
             Answer a = ask("/ws/list", {{"type", "0"}});
             // The closing quote in the searched text keeps the entry of the other user,
             // soakwrong, from passing for soak.
             return a.success && a.text.find("\"filename\":\"soak\"") != std::string::npos ? ""
                                                                                           : bad("list", a);
         }},
        {"cert", 1,
         [&](int) {
             Answer a = ask("/ws/cert", files);
             Poco::JSON::Object::Ptr info = a.object("certInfo");
             // info is null when the answer has no certInfo object, so it is tested before use; a
             // missing name becomes "" and fails the comparison.
             return a.success && info && info->optValue<std::string>("subjectRevDN", "") == signer
                        ? ""
                        : bad("cert", a);
         }},
        {"sign with key files", 1,
         [&](int n) {
             const std::string data = "soak file " + std::to_string(n);
             Answer a = ask("/ws/sign", with(files, {{"data", data}}));
             std::string signature;
             // The signature is verified in the test process against the user's certificate,
             // without asking the service.
             return a.success && svctest::fromHex(a.str("signature"), signature) &&
                            svctest::hostVerifies(user.auth.x509(), EVP_sha256(), data, signature)
                        ? ""
                        : bad("sign", a);
         }},
        {"sign on the card", 1,
         [&](int n) {
             const std::string data = "soak card " + std::to_string(n);
             Answer a = ask("/ws/sign", with(card, {{"data", data}}));
             std::string signature;
             return a.success && a.str("signer") == cardSigner &&
                            svctest::fromHex(a.str("signature"), signature) &&
                            svctest::hostVerifies(token.sign.x509(), EVP_sha256(), data, signature)
                        ? ""
                        : bad("card sign", a);
         }},
        {"wrong password", 1,
         [&](int n) {
             Answer a = ask("/ws/sign", {{"type", "0"},
                                         {"slot", "soakwrong"},
                                         {"pin", "wrong-" + std::to_string(n)},
                                         {"data", "x"}});
             // After a few wrong guesses the file is refused for a while, with the same code.
             const bool refused = svctest::failedWith(a, "EM0006", "憑證密碼錯誤") ||
                                  svctest::failedWith(a, "EM0006", "密碼錯誤次數過多");
             // Success here means being refused. Which of the two messages comes depends on how
             // many wrong guesses other clients have already made, so either is accepted, but a
             // signature in the answer is a failure in any case.
             return refused && !a.has("signature") ? "" : bad("wrong password", a);
         }},
        {"digest", 1,
         [&](int n) {
             const std::string data = "摘要 digest " + std::to_string(n);
             Answer a = ask("/ws/digest", {{"algo", "sha256"}, {"data", data}});
             return a.success && sameBytes(a.str("digest"), sha256Hex(data)) ? "" : bad("digest", a);
         }},
        {"selfVerify of a fresh signature", 2,
         [&](int n) {
             const std::string data = "verify me " + std::to_string(n);
             Answer s = ask("/ws/sign", with(files, {{"data", data}}));
             // Without a signature there is nothing to verify, so the second request is not sent.
             // The other two-step tasks give up in the same way.
             if (!s.success) return bad("sign for selfVerify", s);
             Answer v = ask("/ws/selfVerify", with(files, {{"data", data}, {"sign", s.str("signature")}}));
             return v.success && v.str("verifyResult") == "true" ? "" : bad("selfVerify", v);
         }},
        {"encrypt and decrypt on the card", 2,
         [&](int n) {
             const std::string data = "secret " + std::to_string(n);
             // Encrypting sends no PIN; decrypting below sends the card's full credentials.
             Answer e = ask("/ws/encrypt", {{"type", "2"}, {"slot", cardSlot}, {"data", data}});
             if (!e.success) return bad("encrypt", e);
             Answer d = ask("/ws/decrypt", with(card, {{"ciph", e.str("cipherText")}}));
             return d.success && d.str("data") == data ? "" : bad("decrypt", d);
         }},
        {"KX signed-data", 2,
         [&](int n) {
             const std::string data = "KX 簽章 " + std::to_string(n);
             // Odd rounds sign with key files, even ones on the card. As 16 is even, a client
             // keeps its kind for the whole run. Verifying uses key files in both cases, which is
             // why the card's CA has to be trusted.
             Answer s = ask("/ws/KX_P7Sign", with(n % 2 ? files : card, {{"data", data}}));
             if (!s.success) return bad("KX_P7Sign", s);
             Answer v = ask("/ws/KX_P7Verify", with(files, {{"sign", s.str("signature")}}));
             return v.success && v.str("data") == data ? "" : bad("KX_P7Verify", v);
         }},
        {"KX envelope", 2,
         [&](int n) {
             const std::string data = "KX 封套 " + std::to_string(n);
             Answer s =
                 ask("/ws/KX_Envelope",
                     with(files, {{"data", data}, {"remoteDn", svctest::serialHex(user.conf.x509())}}));
             if (!s.success) return bad("KX_Envelope", s);
             Answer o = ask("/ws/KX_DeEnvelope", with(files, {{"sign", s.str("signature")}}));
             return o.success && o.str("data") == data ? "" : bad("KX_DeEnvelope", o);
         }},
        {"XML signature", 2,
         [&](int n) {
             const std::string document = "<order><item>" + std::to_string(n) + "</item></order>";
             Answer s = ask("/ws/XML_EnvelopingSign", with(files, {{"data", document}}));
             if (!s.success) return bad("XML_EnvelopingSign", s);
             Answer v = ask("/ws/XML_Verify", with(files, {{"sign", s.str("signature")}}));
             return v.success && v.str("verifyResult") == "true" ? "" : bad("XML_Verify", v);
         }},
        {"PKCS#7 signature", 2,
         [&](int n) {
             const std::string data = "P7 簽章 " + std::to_string(n);
             // n % 4 picks the variant: 0 attached on the card, 1 attached with key files, 2
             // detached on the card, 3 detached with key files. Since 16 is a multiple of 4, a
             // client stays with one variant: client 3 has rounds 3, 19, 35, all detached with key
             // files.
             Answer s = ask(n % 4 < 2 ? "/ws/P7_Sign" : "/ws/P7_Sign_Detach",
                            with(n % 2 ? files : card, {{"data", data}}));
             if (!s.success) return bad("P7_Sign", s);
             Fields verify{{"sign", s.str("signature")}};
             // A detached signature does not contain the data, so the data has to go along for
             // verifying.
             if (n % 4 >= 2) verify.push_back({"data", data});
             Answer v = ask(n % 4 < 2 ? "/ws/P7_Verify" : "/ws/P7_Verify_Detach", with(files, verify));
             // The expected signer follows the same parity as the credentials chosen for signing;
             // the two conditions must change together.
             return v.success && v.str("singer") == (n % 2 ? signer : cardSigner) ? "" : bad("P7_Verify", v);
         }},
        {"S/MIME envelope on the card", 2,
         [&](int n) {
             const std::string data = "S/MIME 機密 " + std::to_string(n);
             Answer e = ask("/ws/SMIME_Encrypt", with(card, {{"data", data}}));
             if (!e.success) return bad("SMIME_Encrypt", e);
             Answer d = ask("/ws/SMIME_Decrypt", with(card, {{"sign", e.str("cipherText")}}));
             std::string plain;
             // The decrypted content may have something in front of the data, so just its end is
             // compared. The size test comes first because the subtraction is unsigned: with 15
             // bytes of data and 60 of content the comparison starts at 45, but shorter content
             // would wrap round.
             return d.success && svctest::fromHex(d.str("data"), plain) && plain.size() >= data.size() &&
                            plain.compare(plain.size() - data.size(), data.size(), data) == 0
                        ? ""
                        : bad("SMIME_Decrypt", d);
         }},
        {"partners", 2,
         [&](int) {
             Answer l = ask("/ws/listTpCert", {});
             if (!l.success ||
                 l.text.find(svctest::serialHex(w.store().partnerConf.x509())) == std::string::npos)
                 return bad("listTpCert", l);
             Answer v = ask("/ws/verifyCert",
                            {{"type", "0"}, {"remoteDn", svctest::serialHex(w.store().partnerAuth.x509())}});
             return v.success && v.str("istrust") == "true" ? "" : bad("verifyCert", v);
         }},
        {"login", 1,
         [&](int) {
             Answer a = ask("/ws/KX_Login", files);
             Poco::JSON::Object::Ptr info = a.object("certInfo");
             return a.success && info &&
                            info->optValue<std::string>("serialNumberHex", "") ==
                                svctest::serialHex(user.auth.x509())
                        ? ""
                        : bad("KX_Login", a);
         }},
        {"time", 1,
         [&](int) {
             Answer a = ask("/ws/time", {});
             // The name of the function is checked, not the time itself, which has no fixed value
             // to compare with.
             return a.success && a.str("func") == "time" ? "" : bad("time", a);
         }},
    };

    // ZAV_SOAK_TASKS="echo,sign with key files,..." keeps only the tasks named.
    std::vector<Task> tasks;
    const char* only = std::getenv("ZAV_SOAK_TASKS");
    // Commas around both the list and the name make whole names match: "sign" does not select
    // "sign on the card". A blank after a comma prevents a match, so "echo, list" selects echo
    // alone. Names that match no task are passed over.
    for (const Task& task : allTasks)
        if (!only || !*only ||
            ("," + std::string(only) + ",").find("," + std::string(task.name) + ",") != std::string::npos)
            tasks.push_back(task);
    // An empty list would also make the modulo in the client loop divide by zero.
    ASSERT_FALSE(tasks.empty()) << "no task named in ZAV_SOAK_TASKS";

    // For the default of 400 requests these are 0, 80, 200 and 400. The first is read before any
    // client starts, the others by the clients as they pass them.
    const std::vector<int> checkpoints = {0, target / 5, target / 2, target};
    std::vector<long> resident(checkpoints.size(), -1);
    resident[0] = residentKb(service.pid());
    // started hands out requests before they are sent, done counts them once answered; keeping
    // them apart lets clients stop in time and the checkpoints follow finished work.
    std::atomic<int> started{0}, done{0};
    // Guards failures, counts and resident while the clients run.
    std::mutex lock;
    std::vector<std::string> failures;
    std::map<std::string, int> counts;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        // c is captured by value because the loop variable changes while the threads are running;
        // the rest is shared by reference and outlives them thanks to the join below.
        clients.emplace_back([&, c] {
            // Each client goes through the tasks in turn, each from its own place.
            for (int k = 0;; ++k) {
                const int round = c + k * CLIENTS;
                // With all 17 tasks, client 3 starts at index 3, reaches the last at k = 13 and
                // goes on with index 0 at k = 14. Neighbouring clients are one task apart, so
                // different kinds overlap.
                const Task& task = tasks[static_cast<size_t>(c + k) % tasks.size()];
                // fetch_add returns the count before the addition, so the task that crosses the
                // target is still run. If 399 of 400 are taken, a task of two requests brings the
                // total to 401.
                if (started.fetch_add(task.requests) >= target) return;
                std::string failure;
                // An exception leaving a thread's function would end the whole test program; here
                // it becomes one more failure and the client goes on.
                try {
                    failure = task.run(round);
                } catch (const std::exception& e) {
                    failure = std::string(task.name) + ": " + e.what();
                }
                // This thread's own view of the total just after its addition, taken before the
                // lock, so the ranges of two tasks do not overlap.
                const int finished = done.fetch_add(task.requests) + task.requests;
                std::lock_guard<std::mutex> guard(lock);
                counts[task.name] += task.requests;
                if (!failure.empty()) failures.push_back(failure);
                // A checkpoint falls into the range of exactly one task, which reads the memory:
                // going from 79 to 81 passes 80. Other clients may have requests under way at that
                // moment.
                for (size_t i = 1; i < checkpoints.size(); ++i)
                    if (finished - task.requests < checkpoints[i] && finished >= checkpoints[i])
                        resident[i] = residentKb(service.pid());
            }
        });
    }
    // After the join the results can be read without the lock.
    for (std::thread& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    std::ostringstream report;
    report << "soak: " << done.load() << " requests from " << CLIENTS << " clients in " << std::fixed
           << std::setprecision(1) << seconds << " s, " << failures.size() << " wrong answers\n  mix:";
    // These are requests, not runs: one run of a two-step task adds 2.
    for (const auto& [name, n] : counts) report << " " << name << " " << n << ";";
    report << "\n  service resident memory:";
    for (size_t i = 0; i < checkpoints.size(); ++i)
        report << " " << checkpoints[i] << " requests " << std::setprecision(1) << resident[i] / 1024.0
               << " MB;";
    report << "\n  made of:";
    for (const auto& [kind, kb] : residentByKind(service.pid()))
        if (kb >= 100) report << " " << kind << " " << std::setprecision(1) << kb / 1024.0 << " MB;";
    // Clean file pages are shared with every process that maps the same
    // libraries and given back under memory pressure; dirty private pages
    // are what the service itself holds.
    std::map<std::string, long> totals = rollup(service.pid());
    // A total missing from the map reads as 0. The proportional set counts a shared page divided
    // among the processes that map it.
    report << "\n  private dirty " << std::setprecision(1) << totals["Private_Dirty"] / 1024.0
           << " MB, private clean " << totals["Private_Clean"] / 1024.0 << " MB, shared "
           << (totals["Shared_Clean"] + totals["Shared_Dirty"]) / 1024.0 << " MB (proportional set "
           << totals["Pss"] / 1024.0 << " MB)";
    if (envNumber("ZAV_SOAK_DETAIL", 0)) {
        // Every mapping of 64 kB or more, largest first.
        std::vector<std::pair<long, std::string>> largest;
        // Mappings with the same name and permissions have already been added together, so the
        // limit of 64 kB applies to their sum.
        for (const auto& [mapping, kb] : residentByMapping(service.pid()))
            if (kb >= 64) largest.emplace_back(kb, mapping);
        // Sorting through reverse iterators puts the largest first; equal sizes are ordered by
        // name, backwards.
        std::sort(largest.rbegin(), largest.rend());
        report << "\n  mappings:";
        for (const auto& [kb, mapping] : largest)
            report << "\n    " << std::setw(6) << kb << " kB  " << mapping;
    }
    // Printed before the final checks, so the figures appear whether or not these pass.
    std::cout << report.str() << std::endl;

    // Not an exact match, because a last task of two requests can go one beyond the target.
    EXPECT_GE(done.load(), target);
    // At most 20 failures are shown in detail; the report above gives their full number.
    for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
    EXPECT_TRUE(service.running()) << service.output();
}
