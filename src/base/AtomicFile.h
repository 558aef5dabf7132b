#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Whole-file reads and writes for the files the service keeps: key files,
// the partner file, backups and its own TLS identity.
//
// A write replaces the target at once: the bytes go to a temporary file
// beside it (owner-only, named ".<name>.tmpXXXXXX"), are flushed to disk,
// and the temporary file is renamed over the target, whose folder is then
// flushed too. After a crash at any moment the target is the old file or the
// complete new one, never anything in between.
class AtomicFile {
public:
    // ---- faults ----------------------------------------------------------------
    // The steps of a write, in order (a create has all but the last).
    enum class Step { TempCreated, HalfWritten, Written, Synced, Renamed };
    // The points where writeTogether may stop as a crash would.
    enum class CrashPoint { NONE, AFTER_TEMPORARIES, AFTER_JOURNAL, AFTER_FIRST_RENAME, AFTER_RENAMES };
    // What a test makes the writes of one object meet, as a full disk or a
    // crash would; whoever builds the writer owns the table and hands it
    // down. The service passes none (null), which costs a write nothing.
    struct Faults {
        // A write or create of the target path this answers true for stops
        // half way and reports failure.
        std::function<bool(const std::string& path)> stopsHalfWay;
        // Called at each step of a write; answering false makes that write
        // fail there (the answer is ignored once renamed). A crash test
        // kills its process from here.
        std::function<bool(Step)> step;
        // writeTogether stops here (reporting failure) and leaves the
        // folders as a crash there would.
        CrashPoint crashAt = CrashPoint::NONE;
    };

    // Replaces `path` with `data`. False when any step failed; the target is
    // then as it was and no temporary file is left behind. A target that
    // exists and may not be written by this user is refused, not replaced
    // around its permissions; a symbolic link is followed, so the file it
    // names is replaced and the link stays.
    static bool write(const std::string& path, const std::string& data, const Faults* faults = nullptr);

    // Creates `path` with `data`, never replacing anything: false with
    // `exists` set when the name is taken, false for any other failure.
    // Either the complete file appears under the name or nothing does.
    static bool create(const std::string& path, const std::string& data, bool& exists,
                       const Faults* faults = nullptr);

    // Reads a whole regular file of at most `limit` bytes into `out`. 0 on
    // success, else the errno of the failing step: EFBIG when larger than
    // `limit`, EISDIR for a folder, EINVAL for anything else that is not a
    // regular file (a FIFO or device never blocks the caller).
    static int read(const std::string& path, std::string& out, off_t limit);
    // What a read saw of the file it opened, for callers that check who may
    // change the file, or that keep what they derive from one version of it.
    struct ReadState {
        bool opened = false;     // `info` holds the opened file's state (EFBIG included)
        struct stat info {};     // as fstat gave it on opening
        bool unchanged = false;  // still the same version (device, inode, size, times) after the read
    };
    // read() that also fills `state`; with `followLinks` false a symbolic
    // link under `path` is not opened (ELOOP). `out` is empty on failure.
    static int read(const std::string& path, std::string& out, off_t limit, ReadState& state,
                    bool followLinks = true);

    // Makes the folder `path` and every missing folder above it, each new
    // one owner-only (0700); folders that exist are left as they are.
    // 0 when the folder exists afterwards, else the errno of the failing step.
    static int makeFolders(const std::string& path);

    // The folder part of a path ("." when there is none).
    static std::string parentFolder(const std::string& path);

    // ---- changes of several files ------------------------------------------
    // One file of a change.
    struct Change {
        std::string path;    // the file to write (it may not exist yet)
        std::string data;    // its new contents
        std::string backup;  // a copy of its current contents, or empty
    };
    // Replaces every file of `changes` as one change: whatever moment a crash
    // comes, once recover() has run in a folder of the change either every
    // file holds its old contents or every file its new ones. Symbolic links
    // are followed, as write() does, so the files may lie in several folders;
    // each new file is written beside the file it replaces. The new contents
    // go to temporary files, a journal (JOURNAL_NAME) in each of those
    // folders then records the whole change, the temporary files are renamed
    // over the files and the journals are removed. False when the change
    // could not be made; the files are then as they were.
    static bool writeTogether(const std::vector<Change>& changes, const Faults* faults = nullptr);

    // The journal of a change in progress, in the folders of its files.
    static const char* const JOURNAL_NAME;

    enum class Recovery {
        NOTHING,      // no change was found half done
        COMPLETED,    // a change found half done was finished
        ROLLED_BACK,  // a change found half done was undone (a new file was missing or damaged)
        FAILED,       // a change was found half done and could be neither finished nor undone
    };
    struct RecoveryReport {
        Recovery outcome = Recovery::NOTHING;
        int staleFiles = 0;  // temporary files of interrupted writes removed
    };
    // Puts `folder` right after a crash: finishes the change its journal
    // records (in this folder and in the other folders it names), or undoes
    // it from the files' backups when a new file is missing or damaged, and
    // removes the temporary files that interrupted writes of ours left there
    // (every regular file named ".<name>.tmpXXXXXX" is taken for one). Waits
    // for writes of this process in those folders to end first.
    // writeTogether does the same before it starts.
    static RecoveryReport recover(const std::string& folder);
    // recover() the first time a folder is named in this process, and again
    // after a change in it stopped half way.
    static void recoverOnce(const std::string& folder);
    // recover() for the folder of the file that `path` names, symbolic links
    // followed (a link to a link too). That folder may hold files that are
    // not ours: of its temporary files only those of writes to that file are
    // removed. Nothing when `path` names no file.
    static RecoveryReport recoverFile(const std::string& path);
    // recoverFile() unless that folder was recovered in this process already
    // (and no change in it stopped half way since).
    static void recoverFileOnce(const std::string& path);
};
