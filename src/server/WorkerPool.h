#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The threads that serve whole requests: a fixed number of them, taking the
// jobs in the order they were given. A job that waits for a worker is a
// request that came whole; nothing that waits for a client ever becomes one.
class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on the next free worker. A job's exceptions are its own:
    // one that escapes is dropped.
    void submit(std::function<void()> job);
    // Starts no job that has not begun, and returns once the running ones
    // are done.
    void stop();

private:
    void run();

    std::mutex _lock;
    std::condition_variable _work;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};
