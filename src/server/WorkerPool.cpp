#include "server/WorkerPool.h"

#include <system_error>

#include "base/Platform.h"

WorkerPool::WorkerPool(size_t limit) : _limit(limit) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
        // Every idle worker is already woken for a job queued before this one.
        if (_jobs.size() > _idle && _threads.size() < _limit) {
            try {
                _threads.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // No thread now: the job waits for a worker that has one.
            }
        }
    }
    _work.notify_one();
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
        _jobs.clear();
        threads.swap(_threads);
    }
    _work.notify_all();
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
}

size_t WorkerPool::started() {
    std::lock_guard<std::mutex> guard(_lock);
    return _threads.size();
}

void WorkerPool::run() {
    Platform::nameThisThread("zav-worker");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(_lock);
            ++_idle;
            _work.wait(guard, [this] { return _stopping || !_jobs.empty(); });
            --_idle;
            if (_stopping) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job answers its own failures; this one has no one left to tell.
        }
    }
}
