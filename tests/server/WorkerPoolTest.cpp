// The workers of whole requests start as jobs need them, never more than the
// limit, and every job runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "server/WorkerPool.h"

namespace {

// Jobs that hold their worker until released, and say where they ran.
struct HeldJobs {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0, done = 0;
    bool released = false;
    std::set<std::thread::id> workers;

    std::function<void()> job() {
        return [this] {
            std::unique_lock<std::mutex> guard(lock);
            ++running;
            workers.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
            ++done;
            changed.notify_all();
        };
    }
    // Waits until `ready` holds; false when it does not within a minute (a
    // job that never runs), so that a failure ends the test instead of
    // hanging it.
    template <typename Ready>
    bool waitFor(Ready ready) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::minutes(1), ready);
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(WorkerPool, WorkersStartAsJobsNeedThemAndNeverPastTheLimit) {
    WorkerPool pool(3);
    EXPECT_EQ(pool.started(), 0u) << "no worker before the first job";

    HeldJobs held;
    for (int i = 0; i < 5; ++i) pool.submit(held.job());
    ASSERT_TRUE(held.waitFor([&] { return held.running == 3; })) << "three jobs run at once";
    EXPECT_EQ(pool.started(), 3u);

    held.release();
    ASSERT_TRUE(held.waitFor([&] { return held.done == 5; })) << "the two that waited run too";
    EXPECT_EQ(held.workers.size(), 3u);
    EXPECT_EQ(pool.started(), 3u);
}
