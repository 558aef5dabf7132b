#pragma once

#include <sys/stat.h>

#include <ctime>

// One version of a file, as far as its metadata tells it apart from others
// without reading it. The change time is in it because no one can set it
// back: a rewrite that restores size and modification time still moves it.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{}, changed{};

    explicit FileVersion(const struct stat& info)
        : device(info.st_dev),
          inode(info.st_ino),
          size(info.st_size),
          modified(info.st_mtim),
          changed(info.st_ctim) {}
    bool operator==(const FileVersion& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
    bool operator!=(const FileVersion& o) const { return !(*this == o); }

    // File time stamps are coarser than the clock (a kernel tick, a whole
    // second on some file systems): a change made within that span of the
    // last one may leave every stamp as it was. A version whose change time
    // is older than this before we looked can no longer be mistaken for a
    // later one.
    static constexpr time_t STAMP_SETTLE_SECONDS = 2;
    bool settledAt(const timespec& lookedAt) const {
        return changed.tv_sec < lookedAt.tv_sec - STAMP_SETTLE_SECONDS;
    }

    static timespec now() {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }
};
