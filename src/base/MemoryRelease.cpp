#include "base/MemoryRelease.h"

#include <atomic>

#include "base/Platform.h"

namespace {

std::atomic<int> running{0};
std::atomic<size_t> largeBytes{0};
std::atomic<unsigned long> released{0};

}  // namespace

MemoryRelease::Busy::Busy() { ++running; }

MemoryRelease::Busy::~Busy() {
    if (--running != 0 || largeBytes.load() < RELEASE_AFTER) return;
    // One request that ends the burst gives the memory back; a request that
    // starts meanwhile only finds the C library's pools smaller.
    if (largeBytes.exchange(0) < RELEASE_AFTER) return;
    Platform::releaseFreeMemory();
    ++released;
}

void MemoryRelease::noteMessage(size_t bytes) {
    if (bytes >= LARGE_MESSAGE) largeBytes += bytes;
}

unsigned long MemoryRelease::releases() { return released.load(); }
