#include "server/WorkerPool.h"

#include "base/Platform.h"

WorkerPool::WorkerPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
    }
    _work.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
        _jobs.clear();
    }
    _work.notify_all();
    for (std::thread& thread : _threads)
        if (thread.joinable()) thread.join();
}

void WorkerPool::run() {
    Platform::nameThisThread("zav-worker");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> guard(_lock);
            _work.wait(guard, [this] { return _stopping || !_jobs.empty(); });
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
