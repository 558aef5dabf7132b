#pragma once

#include <cstddef>

// Memory that a burst of large requests freed goes back to the system once
// the burst is over. The C library keeps what was freed for reuse, so
// sixteen listings of thousands of partners at once would leave their peak
// resident long after. Each request holds a Busy while it runs; when the last
// of them ends and large messages went through since memory was last given
// back, it is given back (Platform::releaseFreeMemory). Small requests never
// pay for it.
class MemoryRelease {
public:
    class Busy {
    public:
        Busy();
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
    };

    // A request message or result of `bytes` went through; those of at
    // least LARGE_MESSAGE count towards the next release.
    static void noteMessage(size_t bytes);
    static constexpr size_t LARGE_MESSAGE = 64 * 1024;
    // Large messages of this many bytes in all call for a release.
    static constexpr size_t RELEASE_AFTER = 1024 * 1024;

    // Releases made by this process so far.
    static unsigned long releases();
};
