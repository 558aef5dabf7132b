// "/ws/chgPwd" through the dispatch (one test over the real WebSocket): the key files after a change,
// their backups, and that no failure leaves a key file changed.

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "base/AtomicFile.h"
#include "pki/KeyStoreFolder.h"
#include "pki/fixtures/Pkcs12Builder.h"
#include "services/fixtures/ServiceWorld.h"

using svctest::Answer;
using svctest::call;
using svctest::World;
using testpki::Pkcs12Builder;
using testpki::TestCert;
using testpki::UserFiles;

namespace {

// What a test remembers of a file before a request, to compare with afterwards. The modification
// time is there because a rewrite with the very same content would not show in the bytes.
struct FileState {
    std::string bytes;
    timespec mtime{};
    mode_t mode = 0;
};

// When the file's status cannot be read, the time and the mode keep their zero values; no error is
// raised here.
FileState stateOf(const std::string& path) {
    FileState state;
    state.bytes = testpki::readFile(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        state.mtime = st.st_mtim;
        state.mode = st.st_mode;
    }
    return state;
}

// Names of the regular files in a folder.
std::vector<std::string> filesIn(const std::string& folder) {
    // Subfolders are left out, so the size of the result can be compared directly with the number
    // of key files and backups a test expects. The order is whatever the directory gives.
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        if (it->isFile()) names.push_back(it.name());
    return names;
}

// Backups of `path`: files named "<name>.<14 digits>" beside it, with "-N"
// when the name of that second was taken.
std::vector<std::string> backupsOf(const std::string& path) {
    // The file name goes into a pattern, so its special characters are escaped first: "a.p12"
    // becomes "a\.p12", and the dot then matches nothing but a dot. In the replacement text "$&"
    // stands for the matched character and the backslash before it is literal.
    const Poco::Path p(path);
    const std::regex shape(
        std::regex_replace(p.getFileName(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"(\.\d{14}(-\d+)?)");
    // regex_match needs the whole name to fit, so the key file itself, without the digits, and a
    // temporary file with another ending are not counted as backups.
    std::vector<std::string> found;
    for (const std::string& name : filesIn(p.parent().toString()))
        if (std::regex_match(name, shape)) found.push_back(p.parent().toString() + name);
    return found;
}

// A single-file user has the same path for both roles. Listing it once keeps the expected file
// counts right: one key file there, two otherwise.
std::vector<std::string> keyFiles(const testpki::KeyStoreUser& user) {
    if (user.authPath == user.confPath) return {user.authPath};
    return {user.authPath, user.confPath};
}

const testpki::KeyStoreUser& freshUser(UserFiles files, const std::string& password) {
    // The counter runs on through the whole test program, giving "pw1", "pw2" and so on. Tests
    // count the files and backups in a user's folder, so a user left over from an earlier case
    // would spoil those counts.
    static int count = 0;
    return World::get().store().addUser("pw" + std::to_string(++count), password, files);
}

// "type" must stay the first field: a test below replaces it by its position.
svctest::Fields change(const testpki::KeyStoreUser& user, const std::string& pin, const std::string& newPin) {
    return {{"type", "0"}, {"slot", user.name}, {"pin", pin}, {"newPin", newPin}};
}

// Makes the backup names of `path` for the coming minute folders, so that a
// backup copy cannot be written there (root ignores permission bits, but no
// one can open a folder as a file).
// Makes every backup of `path` fail half way while alive, as a full disk
// would; other writes go on.
class BlockedBackups {
public:
    // The dot at the end belongs to the prefix: a backup is named after the key file plus a dot
    // and digits, while the key file's own name has no such dot and stays outside.
    explicit BlockedBackups(const std::string& path) : prefix(path + ".") {
        World::get().faults().failWritesUnder(prefix);
    }
    // The setting lives in the World shared by the tests, so it is taken back here, which also
    // covers a test that leaves early on a failed ASSERT.
    ~BlockedBackups() { World::get().faults().failWritesUnder(""); }
    // A copy's destructor would end the blocking while the first object still relies on it.
    BlockedBackups(const BlockedBackups&) = delete;
    BlockedBackups& operator=(const BlockedBackups&) = delete;
    // Public because the expected error text is built from it.
    const std::string prefix;
};

}  // namespace

TEST(ChangePassword, NewPasswordOpensEveryKeyFileAfterItsBackup) {
    World& w = World::get();
    w.useSoftHsm();
    // Both layouts are run, as a user with two key files needs both changed and both backed up.
    for (UserFiles files : {UserFiles::AuthAndConf, UserFiles::Single}) {
        const testpki::KeyStoreUser& user = freshUser(files, "old-pass");
        SCOPED_TRACE(user.authPath);
        // Taken before the request, as the backup is later compared byte for byte with the file it
        // was made from.
        std::map<std::string, FileState> before;
        for (const std::string& path : keyFiles(user)) before[path] = stateOf(path);

        Answer a = svctest::ask("/ws/chgPwd", change(user, "old-pass", "new-pass"));
        ASSERT_TRUE(a.wellFormed) << a;
        ASSERT_TRUE(a.success) << a;
        EXPECT_EQ(a.str("func"), "chgPwd");
        // Neither password may be echoed anywhere in the answer, so the raw text is searched
        // rather than single members.
        EXPECT_EQ(a.text.find("new-pass"), std::string::npos) << a;
        EXPECT_EQ(a.text.find("old-pass"), std::string::npos) << a;

        for (const auto& [path, old] : before) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(svctest::pkcs12Opens(path, "new-pass"));
            EXPECT_FALSE(svctest::pkcs12Opens(path, "old-pass"));
            // The mask keeps the permission bits of group and others: a mode of 0100600 gives 0,
            // while 0100644 would give 044 and fail.
            EXPECT_EQ(stateOf(path).mode & 077, 0u) << "key file readable by others";
            const std::vector<std::string> backups = backupsOf(path);
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(testpki::readFile(backups[0]), old.bytes) << "the backup holds the file as it was";
            EXPECT_EQ(stateOf(backups[0]).mode & 077, 0u) << "backup readable by others";
        }
        // Each key file and its one backup, nothing else (no temporary files left).
        EXPECT_EQ(filesIn(Poco::Path(user.authPath).parent().toString()).size(), 2 * before.size());

        // The rewritten files still hold a working key.
        Answer sign = svctest::ask(
            "/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", "new-pass"}, {"data", "after"}});
        EXPECT_TRUE(sign.success) << sign;
    }
}

// Covers a request that succeeds without doing anything and two that are refused. In these cases
// even the modification time must stay, so writing the same content again would fail the test too.
TEST(ChangePassword, RequestsThatChangeNothingLeaveTheFilesUntouched) {
    World& w = World::get();
    w.useSoftHsm();
    const struct {
        const char* what;
        const char* pin;
        const char* newPin;
        const char* type;
        bool success;
        const char* code;
        const char* message;
    } cases[] = {
        {"same password", "same-pass", "same-pass", "0", true, "", ""},
        {"wrong old password", "not-the-pass", "new-pass", "0", false, "EM0006", "憑證密碼錯誤"},
        {"card PIN", "same-pass", "new-pass", "2", false, "EM0008", "不支援此種憑證"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new user for each case, so that a file wrongly changed by one case cannot affect the
        // next.
        const testpki::KeyStoreUser& user = freshUser(UserFiles::AuthAndConf, "same-pass");
        std::map<std::string, FileState> before;
        for (const std::string& path : keyFiles(user)) before[path] = stateOf(path);
        const std::string folder = Poco::Path(user.authPath).parent().toString();

        svctest::Fields request = change(user, c.pin, c.newPin);
        // Position 0 is "type" in what change() returns. The card case sends "2" with an otherwise
        // valid request, so the type alone is the cause of the refusal.
        request[0].second = std::string(c.type);
        Answer a = call("/ws/chgPwd", request);
        ASSERT_TRUE(a.wellFormed) << a;
        EXPECT_EQ(a.success, c.success) << a;
        EXPECT_EQ(a.error, c.code) << a;
        // The successful case has no message to look for.
        if (*c.message) {
            EXPECT_TRUE(a.mentions(c.message)) << a;
        }

        for (const auto& [path, old] : before) {
            SCOPED_TRACE(path);
            const FileState now = stateOf(path);
            EXPECT_EQ(now.bytes, old.bytes);
            // Seconds alone would miss a rewrite within the second in which the file was created,
            // so the nanoseconds are compared as well.
            EXPECT_EQ(now.mtime.tv_sec, old.mtime.tv_sec);
            EXPECT_EQ(now.mtime.tv_nsec, old.mtime.tv_nsec);
        }
        EXPECT_EQ(filesIn(folder).size(), before.size()) << "no backup or temporary file";
    }
}

// Makes one chosen backup fail and checks that both the files and the old password survive,
// whichever of the backups it was.
TEST(ChangePassword, BackupThatCannotBeWrittenStopsTheChange) {
    World& w = World::get();
    w.useSoftHsm();
    const struct {
        const char* what;
        UserFiles files;
        bool blockAuth, blockConf;
    } cases[] = {
        {"one file", UserFiles::Single, true, false},
        {"two files, first backup", UserFiles::AuthAndConf, true, false},
        // Both backups are made before either file is rewritten: the first
        // file must not be left with the new password alone.
        {"two files, second backup", UserFiles::AuthAndConf, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testpki::KeyStoreUser& user = freshUser(c.files, "keep-pass");
        std::map<std::string, FileState> before;
        for (const std::string& path : keyFiles(user)) before[path] = stateOf(path);
        Answer a;
        {
            // For a single-file user both paths are the same, so blockAuth covers that case. The
            // inner block ends the fault before the checks and the signature that follow.
            BlockedBackups blocked(c.blockAuth ? user.authPath : user.confPath);
            a = call("/ws/chgPwd", change(user, "keep-pass", "lost-pass"));
            // The expected text ends with the blocked prefix, so the answer has to name the backup
            // that failed and not merely report some write error.
            EXPECT_TRUE(svctest::failedWith(a, "EM0096", ("檔案無寫入權限:" + blocked.prefix).c_str()));
        }

        for (const auto& [path, old] : before) {
            SCOPED_TRACE(path);
            EXPECT_EQ(stateOf(path).bytes, old.bytes);
            EXPECT_TRUE(svctest::pkcs12Opens(path, "keep-pass"));
        }
        // The old password still works for the service.
        Answer sign =
            call("/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", "keep-pass"}, {"data", "x"}});
        EXPECT_TRUE(sign.success) << sign;
    }
}

namespace {

// Marks a file immutable (even root cannot replace it) while alive.
class ImmutableFile {
public:
    // chattr fails where the file system has no such flag or the user lacks the right to set it.
    // The exit status is kept so that the test can skip instead of failing for a reason outside
    // the service.
    explicit ImmutableFile(const std::string& path) : _path(path) {
        int status = -1;
        zavtest::output("chattr +i " + zavtest::shellQuote(path) + " 2>/dev/null", &status);
        _set = status == 0;
    }
    // The flag has to go before the folder can be cleaned up, since an immutable file cannot be
    // deleted. It is cleared only if this object set it.
    ~ImmutableFile() {
        if (_set) zavtest::output("chattr -i " + zavtest::shellQuote(_path) + " 2>/dev/null");
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool set() const { return _set; }

private:
    std::string _path;
    bool _set = false;
};

}  // namespace

// The failure comes after the backups, at the second replacement, when the first file may already
// have its new password. An immutable file can still be read, so its backup can be made.
TEST(ChangePassword, SecondFileThatCannotBeReplacedRestoresTheFirst) {
    World& w = World::get();
    w.useSoftHsm();
    const testpki::KeyStoreUser& user = freshUser(UserFiles::AuthAndConf, "first-pass");
    // Just this file is compared by its bytes. The first one may have been rewritten and put back,
    // so it is checked by which password opens it.
    const FileState conf = stateOf(user.confPath);
    ImmutableFile locked(user.confPath);
    // The skip returns from the test at once, and the destructor then finds nothing to undo.
    if (!locked.set()) GTEST_SKIP() << "this file system (or user) cannot mark a file immutable";

    Answer a = call("/ws/chgPwd", change(user, "first-pass", "second-pass"));
    ASSERT_TRUE(a.wellFormed) << a;
    EXPECT_FALSE(a.success) << a;
    // No particular code is demanded here, just that there is one.
    EXPECT_FALSE(a.error.empty()) << a;
    // Both files keep the old password: the user is never left with two.
    EXPECT_TRUE(svctest::pkcs12Opens(user.authPath, "first-pass")) << a;
    // Checking that the old password works is not enough to show the outcome: the new one must
    // also be refused.
    EXPECT_FALSE(svctest::pkcs12Opens(user.authPath, "second-pass")) << a;
    EXPECT_EQ(stateOf(user.confPath).bytes, conf.bytes);
    Answer sign =
        call("/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", "first-pass"}, {"data", "x"}});
    EXPECT_TRUE(sign.success) << sign;
}

// Runs two changes of the same user in parallel, then a third one, and follows the backups through
// all of it.
TEST(ChangePassword, ChangesOfOneUserTakeTurnsAndLoseNoBackup) {
    World& w = World::get();
    w.useSoftHsm();
    for (UserFiles files : {UserFiles::AuthAndConf, UserFiles::Single}) {
        const testpki::KeyStoreUser& user = freshUser(files, "start-pass");
        SCOPED_TRACE(user.authPath);
        // Two pages change the same user's password at once: one wins, the
        // other then finds its old password no longer opens the files.
        auto first = std::async(std::launch::async,
                                [&] { return call("/ws/chgPwd", change(user, "start-pass", "pass-a")); });
        // The lambdas capture by reference. That holds because futures made by std::async wait for
        // their thread when destroyed, so neither call can outlive the user it reads.
        auto second = std::async(std::launch::async,
                                 [&] { return call("/ws/chgPwd", change(user, "start-pass", "pass-b")); });
        const Answer a = first.get(), b = second.get();
        // Exactly one may succeed. Two successes would mean that both read the files under the old
        // password and one overwrote the other's work.
        ASSERT_NE(a.success, b.success) << a << "\n" << b;
        const Answer& lost = a.success ? b : a;
        // The loser fails as with any wrong password, because by its turn the files already open
        // with the winner's.
        EXPECT_TRUE(svctest::failedWith(lost, "EM0006"));
        const std::string winner = a.success ? "pass-a" : "pass-b";
        for (const std::string& path : keyFiles(user))
            EXPECT_TRUE(svctest::pkcs12Opens(path, winner)) << path;

        // A second change right after (often in the same second) keeps the
        // first change's backup: one backup under each earlier password.
        Answer again = call("/ws/chgPwd", change(user, winner, "pass-c"));
        ASSERT_TRUE(again.success) << again;
        for (const std::string& path : keyFiles(user)) {
            const std::vector<std::string> backups = backupsOf(path);
            ASSERT_EQ(backups.size(), 2u) << path;
            // A set of the passwords that open the backups: if both copies held the same state, it
            // would have one entry instead of two and the comparison would fail, even though the
            // count of two was right.
            std::set<std::string> passwords;
            for (const std::string& backup : backups)
                for (const std::string& password : {std::string("start-pass"), winner})
                    if (svctest::pkcs12Opens(backup, password)) passwords.insert(password);
            EXPECT_EQ(passwords, (std::set<std::string>{"start-pass", winner})) << path;
        }
    }
}

TEST(ChangePassword, OtherUsersDoNotWaitForARewrite) {
    World& w = World::get();
    w.useSoftHsm();
    // This reference is still used after the next user is added, so adding a user must not move
    // the earlier ones.
    const testpki::KeyStoreUser& busy = freshUser(UserFiles::AuthAndConf, "busy-pass");
    const testpki::KeyStoreUser& other = freshUser(UserFiles::AuthAndConf, "other-pass");
    // Hold the busy user's files as a rewrite in progress would.
    const std::shared_ptr<ServiceContext> context = w.context();
    // The lock is found by the folder of the key files, so the test must derive its key just as
    // the service does, or it would hold a mutex nobody waits for. The shared pointer keeps the
    // mutex alive while it is held.
    std::shared_ptr<std::mutex> lock =
        context->keyStore.userFileLock(AtomicFile::parentFolder(busy.authPath));
    // Until the unlock below, use EXPECT and not ASSERT. Leaving early would destroy the
    // later-declared future first, and its destructor would wait for a thread that needs this
    // lock, so the test would hang.
    std::unique_lock<std::mutex> held(*lock);
    auto waiting = std::async(std::launch::async,
                              [&] { return call("/ws/chgPwd", change(busy, "busy-pass", "x-pass")); });
    // Another user's change and signature go through meanwhile.
    EXPECT_TRUE(call("/ws/chgPwd", change(other, "other-pass", "y-pass")).success);
    // Signing for the busy user itself also has to pass: it reads the key file with the old
    // password and must not need the rewrite lock.
    EXPECT_TRUE(
        call("/ws/sign", {{"type", "0"}, {"slot", busy.name}, {"pin", "busy-pass"}, {"data", "x"}}).success);
    // A wait of zero just asks for the state: timeout means the change has not finished. Without
    // std::launch::async the call might be deferred and give another status.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held.unlock();
    EXPECT_TRUE(waiting.get().success);
}

TEST(ChangePassword, PasswordsWithANulAreRefused) {
    World& w = World::get();
    w.useSoftHsm();
    const testpki::KeyStoreUser& user = freshUser(UserFiles::AuthAndConf, "Al1ce-PIN-77");
    // The length is given because the constructor would otherwise stop at the NUL: 12 characters
    // of the real password, the NUL and "zz" make 15. Code that treats the PIN as a C string would
    // see the correct password and sign.
    const std::string cut("Al1ce-PIN-77\0zz", 15);
    EXPECT_TRUE(svctest::failedWith(
        call("/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", cut}, {"data", "x"}}), "EM0006",
        "憑證密碼錯誤"));
    // The new password is 3 + 1 + 4 = 8 bytes. Cut at the NUL it would become "new", a password
    // the user did not choose, so the change is refused with its own code and the files keep the
    // old one.
    EXPECT_TRUE(svctest::failedWith(
        call("/ws/chgPwd", change(user, "Al1ce-PIN-77", std::string("new\0pass", 8))), "EM0095"));
    for (const std::string& path : keyFiles(user))
        EXPECT_TRUE(svctest::pkcs12Opens(path, "Al1ce-PIN-77")) << path;
}

namespace {

// `openssl pkcs12 -nodes` of a key file: every bag with its attributes, keys
// in clear. Empty when openssl cannot open it with `password`.
std::string opensslDump(const std::string& path, const std::string& password) {
    int status = -1;
    const std::string out =
        zavtest::output("openssl pkcs12 -nodes -in " + zavtest::shellQuote(path) +
                            " -passin pass:" + zavtest::shellQuote(password) + " 2>/dev/null",
                        &status);
    // Output from a failed run is dropped, so that a partial dump cannot be taken for a good one.
    return status == 0 ? out : std::string();
}

std::vector<ossl::PkeyPtr> pemKeys(const std::string& text) {
    std::vector<ossl::PkeyPtr> keys;
    // The BIO reads the string's memory without copying it, so the text must live as long as the
    // BIO.
    ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (bio) {
        // The PEM reader passes over attributes and certificates to the next private key, so
        // repeated calls give the keys in the order of the text. Null means that no more were
        // found.
        ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!key) break;
        keys.push_back(std::move(key));
    }
    // Reaching the end leaves an error in OpenSSL's queue, which later code on this thread might
    // take for its own.
    ERR_clear_error();
    return keys;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Changes the password of a file with two keys and three certificates, then compares the content
// through independent tools, and finally through a signature by the service.
TEST(ChangePassword, KeyFileWithTwoKeysKeepsEveryKeyCertificateAndName) {
    World& w = World::get();
    w.useSoftHsm();
    const testpki::KeyStoreUser& user = freshUser(UserFiles::Single, "two-keys");
    const TestCert second = testpki::makeLeaf("Second Key", w.store().root);
    // Laid out as Java's keytool writes a key store with two key entries and a
    // trusted certificate.
    Pkcs12Builder file("two-keys", 10000, 10000);
    file.key(user.auth, "first", "Time 1").key(second, "second", "Time 2").endSafe(false);
    file.cert(user.auth, "first", "Time 1").cert(second, "second", "Time 2");
    file.cert(w.store().root, "rootca").objectAttribute(testpki::kJavaTrustedUsage, "2.5.29.37.0");
    // Replaces the file that was created with the user. The first key is still the user's own,
    // which the signature check at the end relies on.
    testpki::writeFile(user.authPath, file.endSafe(true).bytes());
    const std::string before = opensslDump(user.authPath, "two-keys");
    ASSERT_FALSE(before.empty());

    Answer a = svctest::ask("/ws/chgPwd", change(user, "two-keys", "both-kept"));
    ASSERT_TRUE(a.success) << a;

    // The openssl command finds the same bags, attributes and keys under the new password.
    const std::string after = opensslDump(user.authPath, "both-kept");
    // The whole dumps can be compared because keys are printed in clear: salts and encryption
    // settings, which a rewrite changes, do not appear in them. A lost name or a changed order of
    // bags would.
    EXPECT_EQ(after, before);
    const std::vector<ossl::PkeyPtr> keys = pemKeys(after);
    ASSERT_EQ(keys.size(), 2u) << after;
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value for keys it
    // cannot compare, so the result is compared with 1 and not just tested for being nonzero.
    EXPECT_EQ(EVP_PKEY_eq(keys[0].get(), user.auth.pkey()), 1);
    EXPECT_EQ(EVP_PKEY_eq(keys[1].get(), second.pkey()), 1);
    const std::vector<ossl::X509Ptr> certificates = testpki::pemCertificates(after);
    ASSERT_EQ(certificates.size(), 3u) << after;
    // The certificates went in as the user's, the second key's and the root's, so position 1 is
    // the second key's.
    EXPECT_EQ(X509_cmp(certificates[1].get(), second.x509()), 0);

    // NSS takes both keys in, GnuTLS reads both.
    testpki::TempDir nss("zavnss");
    int status = -1;
    // Joined by "&&", the status is zero only if the new database was created and the import into
    // it worked.
    zavtest::output("certutil -N -d sql:" + nss.path() + " --empty-password 2>&1 && pk12util -i " +
                        zavtest::shellQuote(user.authPath) + " -d sql:" + nss.path() + " -W both-kept 2>&1",
                    &status);
    EXPECT_EQ(status, 0);
    const std::string nssKeys = zavtest::output("certutil -K -d sql:" + nss.path() + " 2>&1");
    EXPECT_EQ(count(nssKeys, "rsa"), 2u) << nssKeys;
    const std::string gnutls =
        zavtest::output("certtool --p12-info --inder --infile " + zavtest::shellQuote(user.authPath) +
                            " --password both-kept 2>&1",
                        &status);
    EXPECT_EQ(status, 0) << gnutls;
    EXPECT_EQ(count(gnutls, "Type: PKCS #8 Encrypted key"), 2u) << gnutls;

    // The service signs with the key it used before.
    Answer sign = svctest::ask(
        "/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", "both-kept"}, {"data", "two keys"}});
    ASSERT_TRUE(sign.success) << sign;
    std::string signature;
    ASSERT_TRUE(svctest::fromHex(sign.str("signature"), signature));
    // Verifying with the first key's certificate shows that the service did not switch to the
    // second key.
    EXPECT_TRUE(svctest::opensslVerifies(user.auth.x509(), "sha256", "two keys", signature));
}

// Each case writes a key file with the openssl command and reads the iteration counts and
// algorithms back after the change. Higher counts are kept, while the MAC of one iteration comes
// back with 2048 and old ciphers come back as AES-256.
TEST(ChangePassword, RewriteKeepsHigherIterationCountsAndComesBackModern) {
    World& w = World::get();
    w.useSoftHsm();
    const struct {
        const char* what;
        const char* options;  // of `openssl pkcs12 -export`
        // Iteration counts expected after the change, which need not be those of the file that was
        // made: the last case starts with a MAC count of 1 and expects 2048.
        long keys, safes, mac;
    } cases[] = {
        {"100,000 iterations", "-iter 100000", 100000, 100000, 100000},
        {"600,000 iterations", "-iter 600000", 600000, 600000, 600000},
        {"RC2-40 certificates, a 3DES key, a SHA-1 MAC", "-legacy", 2048, 2048, 2048},
        {"20,000 for the key and certificates, a MAC of one iteration", "-iter 20000 -nomaciter", 20000,
         20000, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const testpki::KeyStoreUser& user = freshUser(UserFiles::Single, "count-pass");
        testpki::TempDir pems("zavpem");
        testpki::writeFile(pems.file("key.pem"), user.auth.keyPem());
        testpki::writeFile(pems.file("cert.pem"), user.auth.certPem());
        testpki::writeFile(pems.file("ca.pem"), w.store().root.certPem());
        int status = -1;
        // Writes over the user's key file with the same key and password, so that just the
        // encryption settings differ between the cases.
        zavtest::output("openssl pkcs12 -export " + std::string(c.options) + " -inkey " +
                            pems.file("key.pem") + " -in " + pems.file("cert.pem") + " -certfile " +
                            pems.file("ca.pem") + " -passout pass:count-pass -out " +
                            zavtest::shellQuote(user.authPath) + " 2>&1",
                        &status);
        ASSERT_EQ(status, 0);

        Answer a = call("/ws/chgPwd", change(user, "count-pass", "kept-count"));
        ASSERT_TRUE(a.success) << a;

        // openssl prints these details on standard error, so the two streams have to be joined to
        // be read here.
        const std::string info =
            zavtest::output("openssl pkcs12 -info -noout -in " + zavtest::shellQuote(user.authPath) +
                                " -passin pass:kept-count 2>&1",
                            &status);
        ASSERT_EQ(status, 0) << info;
        // The line break belongs to the search text: without it, 2048 would also be found in a
        // count such as 20480.
        EXPECT_NE(info.find("MAC: sha256, Iteration " + std::to_string(c.mac) + "\n"), std::string::npos)
            << info;
        const std::regex encryption(R"(^(Shrouded Keybag|PKCS7 Encrypted data): (.*)$)");
        int keys = 0, safes = 0;
        std::istringstream lines(info);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, encryption)) continue;
            const bool key = m[1] == "Shrouded Keybag";
            // The conditional picks which of the two counters is raised: a shrouded key bag counts
            // as a key, encrypted data as a safe.
            ++(key ? keys : safes);
            EXPECT_EQ(m[2].str(), "PBES2, PBKDF2, AES-256-CBC, Iteration " +
                                      std::to_string(key ? c.keys : c.safes) + ", PRF hmacWithSHA256")
                << line;
        }
        // Without these counts the loop would also pass if no line of the output had matched.
        EXPECT_EQ(keys, 1) << info;
        EXPECT_EQ(safes, 1) << info;
    }
}

// Uses a bag the service refuses to rewrite. The refusal has to come before any backup or
// replacement, so with two key files the valid first one must stay untouched as well.
TEST(ChangePassword, KeyFileThatCannotBeCarriedOverWholeIsRefusedAndLeftAsItWas) {
    World& w = World::get();
    w.useSoftHsm();
    for (UserFiles files : {UserFiles::Single, UserFiles::AuthAndConf}) {
        const testpki::KeyStoreUser& user = freshUser(files, "odd-pass");
        SCOPED_TRACE(user.confPath);
        // The last file holds a secret of a kind the service cannot carry over.
        Pkcs12Builder odd("odd-pass");
        odd.key(user.conf, "", "").secret("1.3.6.1.4.1.55555.7", "opaque secret").endSafe(false);
        // For a single-file user confPath is also authPath, so the odd file is then the only one.
        // Its key is the user's own, which keeps the signature below possible.
        testpki::writeFile(user.confPath,
                           odd.cert(user.conf, "").cert(w.store().root, "").endSafe(true).bytes());
        std::map<std::string, FileState> before;
        for (const std::string& path : keyFiles(user)) before[path] = stateOf(path);

        Answer a = call("/ws/chgPwd", change(user, "odd-pass", "never-set"));
        EXPECT_TRUE(svctest::failedWith(a, "EM0031", "建立憑證失敗")) << a;

        for (const auto& [path, old] : before) {
            SCOPED_TRACE(path);
            const FileState now = stateOf(path);
            EXPECT_EQ(now.bytes, old.bytes);
            EXPECT_EQ(now.mtime.tv_sec, old.mtime.tv_sec);
            EXPECT_EQ(now.mtime.tv_nsec, old.mtime.tv_nsec);
        }
        EXPECT_EQ(filesIn(Poco::Path(user.authPath).parent().toString()).size(), before.size())
            << "no backup or temporary file";
        // A file refused for a change can still be used: signing needs its key and is not stopped
        // by the extra secret.
        Answer sign =
            call("/ws/sign", {{"type", "0"}, {"slot", user.name}, {"pin", "odd-pass"}, {"data", "x"}});
        EXPECT_TRUE(sign.success) << sign;
    }
}
