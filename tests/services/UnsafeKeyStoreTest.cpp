// A key store that another account could change is not used by any
// service: the request fails with "EM0068" and its messages name the path
// and the fix. Other users' requests, whose files are safe, go on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "services/fixtures/ServiceWorld.h"

using svctest::Answer;
using svctest::call;
using svctest::Fields;
using svctest::World;

namespace {

// The mode of `path` while alive, then the mode it had.
class ScopedMode {
public:
    // The old mode is read before chmod changes it, otherwise the destructor would restore the
    // loosened mode. EXPECT is used because gtest's ASSERT macros return from the function and
    // cannot stand in a constructor.
    ScopedMode(const std::string& path, mode_t mode) : _path(path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits that stat reports beside the permissions: 0100600 for
        // a regular file becomes 0600, which chmod can take back.
        _mode = info.st_mode & 07777;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    ~ScopedMode() { ::chmod(_path.c_str(), _mode); }
    // A copy would restore the mode a second time, perhaps after a later change to the same path.
    ScopedMode(const ScopedMode&) = delete;
    ScopedMode& operator=(const ScopedMode&) = delete;

private:
    std::string _path;
    mode_t _mode = 0;
};

Fields signAs(const testpki::KeyStoreUser& user) {
    return {{"type", "0"}, {"slot", user.name}, {"pin", user.password}, {"data", "to sign"}};
}

}  // namespace

TEST(UnsafeKeyStore, RequestsOnFilesOthersMayChangeFailAndNameTheFix) {
    World& w = World::get();
    const std::string folder = w.store().folder();
    const struct {
        const char* what;
        std::string place;
        mode_t mode;
        // Ends in a space, so that fix + place reads as one shell command, such as "chmod 700 "
        // followed by the folder. It stays empty where the request is expected to succeed.
        const char* fix;
        const char* path;
        Fields fields;
        bool refused;
    } cases[] = {
        {"the key store folder, for a signature", folder, 0777, "chmod 700 ", "/ws/sign", signAs(w.alice()),
         true},
        {"the key store folder, for the user list",
         folder,
         0777,
         "chmod 700 ",
         "/ws/list",
         {{"type", "0"}},
         true},
        {"the key store folder, for the partner list",
         folder,
         0775,
         "chmod 700 ",
         "/ws/listTpCert",
         {},
         true},
        {"alice's folder, for alice", folder + "/alice", 0777, "chmod 700 ", "/ws/sign", signAs(w.alice()),
         true},
        {"alice's folder, for bob", folder + "/alice", 0777, "", "/ws/sign", signAs(w.bob()), false},
        {"alice's key file, for alice", w.alice().authPath, 0666, "chmod 600 ", "/ws/sign", signAs(w.alice()),
         true},
        {"the partner file, for a signature", w.store().tpPath(), 0666, "chmod 600 ", "/ws/sign",
         signAs(w.bob()), true},
        {"the partner file, for the partner list",
         w.store().tpPath(),
         0606,
         "chmod 600 ",
         "/ws/listAllTpFileCert",
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one iteration, so only one path is loosened at a time. The destructor also
        // runs on the continue below and when ASSERT_TRUE leaves the test.
        ScopedMode spoiled(c.place, c.mode);
        Answer a = call(c.path, c.fields);
        ASSERT_TRUE(a.wellFormed) << a;
        // Bob's signature while alice's folder is 0777 takes this branch: no error code or message
        // is checked, only that he is served.
        if (!c.refused) {
            EXPECT_TRUE(a.success) << a;
            continue;
        }
        EXPECT_EQ(a.error, "EM0068") << a;
        EXPECT_TRUE(a.mentions("憑證無法讀取, 無讀取權限:" + c.place)) << a;
        EXPECT_TRUE(a.mentions("Key store ")) << a;
        bool fixed = false;
        // One message has to hold the command and the path together; finding them in two separate
        // messages does not count.
        for (const std::string& m : a.messages) fixed = fixed || m.find(c.fix + c.place) != std::string::npos;
        EXPECT_TRUE(fixed) << a;
    }
    // Put right, every request is served again.
    EXPECT_TRUE(call("/ws/sign", signAs(w.alice())).success);
    EXPECT_TRUE(call("/ws/listAllTpFileCert", {}).success);
}
