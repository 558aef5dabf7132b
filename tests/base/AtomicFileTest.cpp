// Changes of several files at once: all or nothing, whatever moment a crash
// cuts them short, once the folder has been recovered.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/AtomicFile.h"
#include "base/fixtures/TestSupport.h"

using zavtest::TempDir;
using Crash = AtomicFile::CrashPoint;
using Recovery = AtomicFile::Recovery;

namespace {

// A file that cannot be opened reads as "(absent)", so the tests can tell it from an empty one,
// which reads as "".
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(absent)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sorted, because readdir promises no order and the tests compare whole lists. A folder that
// cannot be opened gives an empty list, since the loop then gets a null entry at once.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir) ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A folder with two files and backups of them.
struct Folder {
    // Declared before the paths: members are initialised in this order, and both paths are built
    // from the folder's name.
    TempDir dir{"zavatomic"};
    std::string a = dir / "Auth_u.pfx", b = dir / "Conf_u.pfx";
    Folder() {
        TempDir::write(a, "old A");
        TempDir::write(b, "old B");
        TempDir::write(a + ".bak", "old A");
        TempDir::write(b + ".bak", "old B");
    }
    // Each change names the target, its new content and the backup to undo it from. The backups
    // are written by the constructor, not here, and must hold the old content for a rollback to
    // restore it.
    std::vector<AtomicFile::Change> change() const {
        return {{a, "new A", a + ".bak"}, {b, "new B", b + ".bak"}};
    }
    // The names of the folder besides the two files and their backups.
    std::vector<std::string> others() const {
        std::vector<std::string> rest;
        // Temporary files start with a dot (".Auth_u.pfx.tmp" and a tail), so they fail both
        // prefix tests and are reported, as the journal is.
        for (const std::string& name : namesIn(dir.path()))
            if (name.compare(0, 5, "Auth_") != 0 && name.compare(0, 5, "Conf_") != 0) rest.push_back(name);
        return rest;
    }
    // The temporary file that holds `data`, or "".
    std::string temporaryHolding(const std::string& data) const {
        // The tail of a temporary name is not known beforehand, so the file is found by its
        // content. A file already renamed into place no longer has ".tmp" in its name and is not
        // found.
        for (const std::string& name : namesIn(dir.path()))
            if (name.find(".tmp") != std::string::npos && contents(dir / name) == data) return dir / name;
        return "";
    }
};

// Only the crash point is set; the other faults keep their defaults.
AtomicFile::Faults crashAt(Crash point) {
    AtomicFile::Faults faults;
    faults.crashAt = point;
    return faults;
}

}  // namespace

TEST(AtomicFile, ChangeOfSeveralFilesLeavesNothingBehind) {
    Folder f;
    ASSERT_TRUE(AtomicFile::writeTogether(f.change()));
    EXPECT_EQ(contents(f.a), "new A");
    EXPECT_EQ(contents(f.b), "new B");
    EXPECT_EQ(f.others(), std::vector<std::string>{}) << "no journal and no temporary files";
    struct stat info;
    ASSERT_EQ(::stat(f.a.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: the replaced file is readable
    // and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each case stops a change at one point, optionally does more damage, then recovers the folder and
// compares files, outcome and count. The journal decides the direction: without one the old files
// stand; with one the change is finished if the new contents are intact, and otherwise undone from
// the backups.
TEST(AtomicFile, EveryHalfDoneChangeIsFinishedOrUndone) {
    const struct {
        const char* what;
        Crash point;
        std::function<void(const Folder&)> damage;  // what else went wrong
        Recovery outcome;
        const char *a, *b;  // the files afterwards
        // A temporary file that recovery renames into place is not counted. A crash before the
        // journal leaves two to remove; so does the damaged new file, as neither had been renamed.
        // With the first renamed and the second lost there is none left, hence 0.
        int stale;          // temporary files removed
    } cases[] = {
        {"new files written, no journal yet", Crash::AFTER_TEMPORARIES, nullptr, Recovery::NOTHING, "old A",
         "old B", 2},
        {"journal written, nothing renamed", Crash::AFTER_JOURNAL, nullptr, Recovery::COMPLETED, "new A",
         "new B", 0},
        {"first file renamed", Crash::AFTER_FIRST_RENAME, nullptr, Recovery::COMPLETED, "new A", "new B", 0},
        {"both renamed, journal still there", Crash::AFTER_RENAMES, nullptr, Recovery::COMPLETED, "new A",
         "new B", 0},
        {"journal written, a new file damaged since", Crash::AFTER_JOURNAL,
         [](const Folder& f) { TempDir::write(f.temporaryHolding("new B"), "new"); }, Recovery::ROLLED_BACK,
         "old A", "old B", 2},
        {"first file renamed, the second new file lost", Crash::AFTER_FIRST_RENAME,
         [](const Folder& f) { ::unlink(f.temporaryHolding("new B").c_str()); }, Recovery::ROLLED_BACK,
         "old A", "old B", 0},
        {"first file renamed, the second lost and the first's backup damaged", Crash::AFTER_FIRST_RENAME,
         [](const Folder& f) {
             ::unlink(f.temporaryHolding("new B").c_str());
             // Now recovery can go neither way: the second file's new content is gone and the
             // first file's old content is too. The files stay as the crash left them, "new A"
             // beside "old B".
             TempDir::write(f.a + ".bak", "damaged");
         },
         Recovery::FAILED, "new A", "old B", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so no journal or leftover file reaches the next one.
        Folder f;
        {
            const AtomicFile::Faults crash = crashAt(c.point);
            // The simulated crash makes writeTogether return false and leaves the folder as it was
            // at that point, for recover to find.
            EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &crash));
        }
        if (c.damage) c.damage(f);
        const AtomicFile::RecoveryReport report = AtomicFile::recover(f.dir.path());
        // The casts make a mismatch print as plain numbers.
        EXPECT_EQ(static_cast<int>(report.outcome), static_cast<int>(c.outcome));
        EXPECT_EQ(report.staleFiles, c.stale);
        EXPECT_EQ(contents(f.a), c.a);
        EXPECT_EQ(contents(f.b), c.b);
        if (c.outcome == Recovery::FAILED) {
            const std::vector<std::string> left = f.others();
            // After a failed recovery the journal must still be there, as it is the record of what
            // the change was meant to do.
            EXPECT_NE(std::find(left.begin(), left.end(), AtomicFile::JOURNAL_NAME), left.end())
                << "the journal stays for whoever looks into it";
        } else {
            EXPECT_EQ(f.others(), std::vector<std::string>{});
            // Recovered once, the folder is quiet.
            const AtomicFile::RecoveryReport again = AtomicFile::recover(f.dir.path());
            EXPECT_EQ(static_cast<int>(again.outcome), static_cast<int>(Recovery::NOTHING));
            EXPECT_EQ(again.staleFiles, 0);
        }
    }
}

TEST(AtomicFile, AFileTheChangeCreatedGoesWhenTheChangeIsUndone) {
    Folder f;
    const std::string c = f.dir / "Conf_new.pfx";
    {
        const AtomicFile::Faults crash = crashAt(Crash::AFTER_FIRST_RENAME);
        // The first target has no backup and did not exist before, so undoing its change means
        // deleting it rather than restoring something.
        EXPECT_FALSE(AtomicFile::writeTogether({{c, "new C", ""}, {f.b, "new B", f.b + ".bak"}}, &crash));
    }
    // Shows that the crash came after the first rename; without this the check for "(absent)"
    // below could pass with nothing undone.
    EXPECT_EQ(contents(c), "new C");
    ::unlink(f.temporaryHolding("new B").c_str());
    EXPECT_EQ(static_cast<int>(AtomicFile::recover(f.dir.path()).outcome),
              static_cast<int>(Recovery::ROLLED_BACK));
    EXPECT_EQ(contents(c), "(absent)");
    EXPECT_EQ(contents(f.b), "old B");
}

TEST(AtomicFile, RecoveryRemovesOnlyTemporaryFilesOfOurWrites) {
    Folder f;
    // The flag says whether recovery should remove the file. A name qualifies with a leading dot,
    // then ".tmp" and a tail of six letters or digits: "Ab3dE9" fits, "Ab3d" is too short and
    // "Ab3d-9" has a dash.
    const std::map<std::string, bool> files = {
        {".Auth_u.pfx.tmpAb3dE9", true},        // an interrupted write
        {"..rewrite.journal.tmpQ1w2E3", true},  // an interrupted journal
        {".TP.pfx.tmpzzzzzz", true},           {".hidden", false},
        {"Auth_u.pfx.tmpAb3dE9", false},  // no leading dot
        {".Auth_u.pfx.tmpAb3d", false},   // too short a tail
        {".Auth_u.pfx.tmpAb3d-9", false},      {"notes.txt", false},
    };
    for (const auto& file : files) TempDir::write(f.dir / file.first, "x");
    ::mkdir((f.dir / ".folder.tmpABCDEF").c_str(), 0700);  // not a file

    const AtomicFile::RecoveryReport report = AtomicFile::recover(f.dir.path());
    EXPECT_EQ(static_cast<int>(report.outcome), static_cast<int>(Recovery::NOTHING));
    // The three entries marked true. The folder made above has a fitting name but is neither
    // counted nor removed.
    EXPECT_EQ(report.staleFiles, 3);
    for (const auto& file : files)
        EXPECT_EQ(contents(f.dir / file.first) == "(absent)", file.second) << file.first;
    EXPECT_EQ(::access((f.dir / ".folder.tmpABCDEF").c_str(), F_OK), 0);
}

// A journal that recovery cannot read is kept byte for byte and no file is touched. It also blocks
// later changes to the folder, since writing over it would destroy the only record of a change
// that may be half done.
TEST(AtomicFile, JournalNotOfOursIsLeftAlone) {
    Folder f;
    TempDir::write(f.dir / AtomicFile::JOURNAL_NAME, "rename everything\n");
    EXPECT_EQ(static_cast<int>(AtomicFile::recover(f.dir.path()).outcome),
              static_cast<int>(Recovery::FAILED));
    EXPECT_EQ(contents(f.a), "old A");
    EXPECT_EQ(contents(f.dir / AtomicFile::JOURNAL_NAME), "rename everything\n");
    // No change is made over a journal that cannot be acted on.
    EXPECT_FALSE(AtomicFile::writeTogether(f.change()));
    EXPECT_EQ(contents(f.a), "old A");
}

TEST(AtomicFile, AChangeAnEarlierBuildLeftHalfDoneIsStillPutRight) {
    // Earlier builds wrote a journal of one folder that names no folders:
    // the same change, in that form, cut short after its first rename.
    Folder f;
    {
        const AtomicFile::Faults crash = crashAt(Crash::AFTER_FIRST_RENAME);
        EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &crash));
    }
    // The current journal is turned into the earlier form line by line, so the test keeps the real
    // file names and checks that writeTogether recorded.
    const std::string journal = f.dir / AtomicFile::JOURNAL_NAME;
    std::istringstream now(contents(journal));
    std::string earlier, line;
    while (std::getline(now, line)) {
        // The earlier form has no folder lines and no folder number on its file lines: "file 0 "
        // is seven characters, so "file 0 X" becomes "file X". Both files lie in one folder, so 0
        // is the only number expected.
        if (line.compare(0, 7, "folder ") == 0) continue;
        if (line.compare(0, 7, "file 0 ") == 0) line = "file " + line.substr(7);
        // The text is empty only for the first line kept, which is the header, and that line is
        // replaced by the earlier header.
        earlier += (earlier.empty() ? "ZAVorori rewrite 1" : line) + "\n";
    }
    // Guards the conversion itself: if the journal's lines no longer looked as assumed here, the
    // recovery below would be tested on a journal without files.
    ASSERT_NE(earlier.find("file "), std::string::npos) << earlier;
    TempDir::write(journal, earlier);

    EXPECT_EQ(static_cast<int>(AtomicFile::recover(f.dir.path()).outcome),
              static_cast<int>(Recovery::COMPLETED));
    EXPECT_EQ(contents(f.a), "new A");
    EXPECT_EQ(contents(f.b), "new B");
    EXPECT_EQ(f.others(), std::vector<std::string>{});
}

// Three refusals in a row on the same folder, with the contents checked once at the end: a single
// file changed or left over by one of them fails the test.
TEST(AtomicFile, ChangesThatCannotBeMadeChangeNothing) {
    Folder f;
    TempDir other("zavatomic");
    TempDir::write(other / "x", "old X");
    // One file named twice (once through a link) cannot get two contents.
    ASSERT_EQ(::symlink(f.a.c_str(), (other / "a").c_str()), 0);
    // The second path is a link to the first, so both changes resolve to one file although their
    // paths differ.
    EXPECT_FALSE(AtomicFile::writeTogether({{f.a, "new A", ""}, {other / "a", "new X", ""}}));
    // A read-only file is not replaced around its permissions.
    ::chmod(f.b.c_str(), 0400);
    EXPECT_FALSE(AtomicFile::writeTogether(f.change()));
    ::chmod(f.b.c_str(), 0600);
    // A full disk half way through the new files.
    AtomicFile::Faults fullDisk;
    // A search from position 0 going backwards matches only at the start, so this is a prefix
    // test. It picks the second file, at a time when the first file's new content may already be
    // on disk and has to be cleared away.
    fullDisk.stopsHalfWay = [&f](const std::string& path) { return path.rfind(f.b, 0) == 0; };
    EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &fullDisk));
    EXPECT_EQ(contents(f.a), "old A");
    EXPECT_EQ(contents(f.b), "old B");
    EXPECT_EQ(contents(other / "x"), "old X");
    EXPECT_EQ(f.others(), std::vector<std::string>{});
}

TEST(AtomicFile, AChangeCutShortIsPutRightBeforeTheNextOneAndOnFirstUse) {
    Folder f;
    {
        const AtomicFile::Faults crash = crashAt(Crash::AFTER_JOURNAL);
        // The journal is complete and nothing is renamed yet, so this change counts as made and
        // only waits to be finished.
        EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &crash));
    }
    // The next change finishes the first before it starts.
    ASSERT_TRUE(AtomicFile::writeTogether({{f.a, "newer A", ""}, {f.b, "newer B", ""}}));
    // Had the old journal been left in place, a later recovery could have put "new A" over this
    // content.
    EXPECT_EQ(contents(f.a), "newer A");
    EXPECT_EQ(contents(f.b), "newer B");

    {
        const AtomicFile::Faults crash = crashAt(Crash::AFTER_FIRST_RENAME);
        EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &crash));
    }
    // It still acts although writeTogether has already worked in this folder: the crash just above
    // left new work, which must not be skipped.
    AtomicFile::recoverOnce(f.dir.path());
    EXPECT_EQ(contents(f.a), "new A");
    EXPECT_EQ(contents(f.b), "new B");
    EXPECT_EQ(f.others(), std::vector<std::string>{});
}

namespace {

// Two files reached through links in a folder of their own, each file in
// another folder and under another name, with their backups beside the links.
struct LinkedFolders {
    // The folders come before the paths built from them, as members are initialised in this order.
    // Both far folders share a name prefix but are separate directories.
    TempDir links{"zavlinks"}, one{"zavfar"}, two{"zavfar"};
    std::string a = links / "Auth_u.pfx", b = links / "Conf_u.pfx";
    std::string realA = one / "mine-a.p12", realB = two / "mine-b.p12";
    LinkedFolders() {
        TempDir::write(realA, "old A");
        TempDir::write(realB, "old B");
        ::symlink(realA.c_str(), a.c_str());
        ::symlink(realB.c_str(), b.c_str());
        TempDir::write(a + ".bak", "old A");
        TempDir::write(b + ".bak", "old B");
    }
    std::vector<AtomicFile::Change> change() const {
        // The targets are the links, not the real files, and the backups lie beside the links.
        // Recovery that starts in a real file's folder therefore has to find the backup in another
        // folder.
        return {{a, "new A", a + ".bak"}, {b, "new B", b + ".bak"}};
    }
    // Looks in the real files' folders, not in the links' folder: a rename only replaces a file in
    // one step within one file system, so the new content has to be written next to the real file.
    std::string temporaryHolding(const std::string& data) const {
        for (const TempDir* dir : {&one, &two})
            for (const std::string& name : namesIn(dir->path()))
                if (name.find(".tmp") != std::string::npos && contents(*dir / name) == data)
                    return *dir / name;
        return "";
    }
    // Uses lstat, which describes the link itself. A rename onto the link's own path would leave a
    // regular file there, and stat or a read of the content would not show the difference.
    bool linksStay() const {
        struct stat info;
        return ::lstat(a.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::lstat(b.c_str(), &info) == 0 &&
               S_ISLNK(info.st_mode);
    }
};

}  // namespace

TEST(AtomicFile, ChangeThroughLinksIsJournaledAndPutRightWhereTheFilesAre) {
    LinkedFolders plain;
    ASSERT_TRUE(AtomicFile::writeTogether(plain.change()));
    EXPECT_EQ(contents(plain.realA), "new A");
    EXPECT_EQ(contents(plain.realB), "new B");
    EXPECT_TRUE(plain.linksStay());
    // With only the real file listed, no journal and no temporary file is left in its folder.
    EXPECT_EQ(namesIn(plain.one.path()), std::vector<std::string>{"mine-a.p12"});
    EXPECT_EQ(namesIn(plain.two.path()), std::vector<std::string>{"mine-b.p12"});

    const struct {
        const char* what;
        Crash point;
        std::function<void(const LinkedFolders&)> damage;
        // Each folder gets its own journal, so recovery must work from either side; the cases take
        // turns at which folder is recovered first.
        bool fromFirst;  // recovered from the first file's folder, else the second's
        const char *a, *b;
    } cases[] = {
        {"new files written, no journal yet", Crash::AFTER_TEMPORARIES, nullptr, true, "old A", "old B"},
        {"journals written, nothing renamed", Crash::AFTER_JOURNAL, nullptr, false, "new A", "new B"},
        {"first file renamed", Crash::AFTER_FIRST_RENAME, nullptr, false, "new A", "new B"},
        {"first file renamed, from its own folder", Crash::AFTER_FIRST_RENAME, nullptr, true, "new A",
         "new B"},
        {"both renamed, journals still there", Crash::AFTER_RENAMES, nullptr, true, "new A", "new B"},
        {"first file renamed, the second new file lost: undone from the backup beside the link",
         Crash::AFTER_FIRST_RENAME,
         [](const LinkedFolders& f) { ::unlink(f.temporaryHolding("new B").c_str()); }, false, "old A",
         "old B"},
        // A crash between writing the two journals, or between removing
        // them: the copy left alone means nothing or everything was renamed.
        {"the second journal never written", Crash::AFTER_JOURNAL,
         [](const LinkedFolders& f) { ::unlink((f.two / AtomicFile::JOURNAL_NAME).c_str()); }, true, "old A",
         "old B"},
        {"the first journal already removed", Crash::AFTER_RENAMES,
         [](const LinkedFolders& f) { ::unlink((f.one / AtomicFile::JOURNAL_NAME).c_str()); }, false, "new A",
         "new B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedFolders f;
        {
            const AtomicFile::Faults crash = crashAt(c.point);
            // AFTER_JOURNAL here means that both folders have their journal. The cases that need
            // just one of them remove the other afterwards.
            EXPECT_FALSE(AtomicFile::writeTogether(f.change(), &crash));
        }
        if (c.damage) c.damage(f);
        const AtomicFile::RecoveryReport report =
            AtomicFile::recover(c.fromFirst ? f.one.path() : f.two.path());
        // The cases end in different ways (nothing to do, finished, undone), so only failure is
        // excluded here and the file contents below tell which way it went.
        EXPECT_NE(static_cast<int>(report.outcome), static_cast<int>(Recovery::FAILED));
        // The other folder is put right too, and nothing of the change is
        // left in either.
        AtomicFile::recover(c.fromFirst ? f.two.path() : f.one.path());
        // Read through the links, so this checks both the real contents and that the links still
        // lead to them.
        EXPECT_EQ(contents(f.a), c.a);
        EXPECT_EQ(contents(f.b), c.b);
        EXPECT_TRUE(f.linksStay());
        EXPECT_EQ(namesIn(f.one.path()), std::vector<std::string>{"mine-a.p12"});
        EXPECT_EQ(namesIn(f.two.path()), std::vector<std::string>{"mine-b.p12"});
        // The links' folder gains nothing either, and the backups survive a rollback as well as a
        // finished change.
        EXPECT_EQ(namesIn(f.links.path()),
                  (std::vector<std::string>{"Auth_u.pfx", "Auth_u.pfx.bak", "Conf_u.pfx", "Conf_u.pfx.bak"}));
    }
}

// The far folder may belong to others, so recovery for one file is narrower than recovery of a
// whole folder: a name of the right form is not enough, it must be made from this file's name or
// the journal's.
TEST(AtomicFile, RecoveryOfAFileElsewhereRemovesOnlyItsOwnTemporaryFiles) {
    LinkedFolders f;
    const std::vector<std::string> theirs = {".notes.txt.tmpAb3dE9", ".mine-b.p12.tmpAb3dE9"};
    for (const std::string& name : theirs) TempDir::write(f.one / name, "x");
    TempDir::write(f.one / ".mine-a.p12.tmpQ1w2E3", "half of A");
    TempDir::write(f.one / "..rewrite.journal.tmpQ1w2E3", "half a journal");

    // The link is followed to mine-a.p12, and the two files counted are that file's own temporary
    // and the unfinished journal. The temporaries named after notes.txt and mine-b.p12 stay.
    EXPECT_EQ(AtomicFile::recoverFile(f.a).staleFiles, 2);
    std::vector<std::string> expected = theirs;
    expected.push_back("mine-a.p12");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(f.one.path()), expected);
    // A path with no file behind it is no error and removes nothing.
    EXPECT_EQ(AtomicFile::recoverFile(f.links / "no such file").staleFiles, 0);
}

// What a read saw of the opened file is what callers check ownership and
// versions on, so it must describe the file that was read, also when the
// read was refused for its size, and a link must not be followed when told.
TEST(AtomicFile, ReadReportsTheOpenedFileAndRefusesLinksWhenTold) {
    TempDir dir{"zavread"};
    const std::string file = dir / "file", link = dir / "link", fifo = dir / "fifo";
    TempDir::write(file, "twelve bytes");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string label, path;
        // The limit is inclusive: the file has 12 bytes, so 12 lets it through and 11 gives EFBIG.
        off_t limit;
        bool followLinks;
        int error;
        // Whether the open itself succeeded. A refused link and a missing file never get that far,
        // while a folder, a fifo or a file that is too large is opened first and refused
        // afterwards.
        bool opened;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"regular file", file, 64, true, 0, true, "twelve bytes"},
        {"exactly at the limit", file, 12, true, 0, true, "twelve bytes"},
        {"one byte over the limit", file, 11, true, EFBIG, true, ""},
        {"link followed", link, 64, true, 0, true, "twelve bytes"},
        {"link refused", link, 64, false, ELOOP, false, ""},
        {"folder", dir.path(), 64, true, EISDIR, true, ""},
        {"fifo, without waiting for a writer", fifo, 64, true, EINVAL, true, ""},
        {"missing", dir / "none", 64, true, ENOENT, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled beforehand, so the cases that expect "" prove that a failed read clears the
        // caller's string.
        std::string out = "stale";
        AtomicFile::ReadState state;
        EXPECT_EQ(AtomicFile::read(c.path, out, c.limit, state, c.followLinks), c.error);
        EXPECT_EQ(out, c.content);
        EXPECT_EQ(state.opened, c.opened);
        EXPECT_EQ(state.unchanged, c.error == 0);
        // The folder and the fifo are left out because the comparison is with the regular file.
        // The case one byte over the limit stays in: its state must describe the file even though
        // no content came back.
        if (c.opened && c.error != EISDIR && c.error != EINVAL) {
            struct stat info;
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            // For the followed link this is the inode of the target, not of the link.
            EXPECT_EQ(state.info.st_ino, info.st_ino);
            EXPECT_EQ(state.info.st_size, 12);
        }
    }
}
