#pragma once

#include <sys/types.h>

#include <string>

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
    // Replaces `path` with `data`. False when any step failed; the target is
    // then as it was and no temporary file is left behind. A target that
    // exists and may not be written by this user is refused, not replaced
    // around its permissions; a symbolic link is followed, so the file it
    // names is replaced and the link stays.
    static bool write(const std::string& path, const std::string& data);

    // Creates `path` with `data`, never replacing anything: false with
    // `exists` set when the name is taken, false for any other failure.
    // Either the complete file appears under the name or nothing does.
    static bool create(const std::string& path, const std::string& data, bool& exists);

    // Reads a whole regular file of at most `limit` bytes into `out`. 0 on
    // success, else the errno of the failing step: EFBIG when larger than
    // `limit`, EISDIR for a folder, EINVAL for anything else that is not a
    // regular file (a FIFO or device never blocks the caller).
    static int read(const std::string& path, std::string& out, off_t limit);

    // Makes the folder `path` and every missing folder above it, each new
    // one owner-only (0700); folders that exist are left as they are.
    // 0 when the folder exists afterwards, else the errno of the failing step.
    static int makeFolders(const std::string& path);

    // The folder part of a path ("." when there is none).
    static std::string parentFolder(const std::string& path);

    // Tests only: every write or create whose target path begins with
    // `pathPrefix` stops half way and reports failure, as a full disk would
    // ("" stops none).
    static void failWritesForTesting(const std::string& pathPrefix);

    // Tests only: the steps of a write, in order (a create has all but the
    // last). A hook set here is called at each of them; answering false makes
    // that write fail there, as a full disk would (the answer is ignored once
    // renamed). A crash test kills its process from the hook.
    enum class Step { TempCreated, HalfWritten, Written, Synced, Renamed };
    using StepHook = bool (*)(Step step);
    static void setStepHookForTesting(StepHook hook);
};
