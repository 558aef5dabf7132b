#pragma once

#include <string>

#include "base/AtomicFile.h"

// Copies of key files taken before they are rewritten: a change of several
// files that a crash cut short is undone from them, and a user can go back
// to the file as it was.
class KeyFileBackup {
public:
    // `path` + "." + local time stamp (14 digits).
    static std::string pathFor(const std::string& path);
    // Copies `source` to `target` (replaced atomically, owner-only). False
    // when anything failed; the target is then left as it was.
    static bool copy(const std::string& source, const std::string& target,
                     const AtomicFile::Faults* faults = nullptr);
    // Copies `path` to a new backup file named by pathFor, never replacing
    // an existing file: when that name is taken (a second backup in the same
    // second) "-1", "-2", ... is appended. `backup` receives the name used
    // (or tried last). False when no copy could be made.
    static bool make(const std::string& path, std::string& backup,
                     const AtomicFile::Faults* faults = nullptr);
};
