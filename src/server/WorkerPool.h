#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The threads that serve whole requests, taking the jobs in the order they
// were given. A job that waits for a worker is a request that came whole;
// nothing that waits for a client ever becomes one.
//
// Workers start as jobs need them, up to the limit, and then stay: a service
// that is started with the desktop and asked once a day need not make sixteen
// threads before its first answer.
class WorkerPool {
public:
    explicit WorkerPool(size_t limit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on the next free worker, starting one when none is free and
    // the limit allows. A job's exceptions are its own: one that escapes is
    // dropped.
    void submit(std::function<void()> job);
    // Starts no job that has not begun, and returns once the running ones
    // are done.
    void stop();
    // Workers started so far.
    size_t started();

private:
    void run();

    const size_t _limit;
    std::mutex _lock;
    std::condition_variable _work;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    size_t _idle = 0;
    std::vector<std::thread> _threads;
};
