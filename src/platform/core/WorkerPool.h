#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The shared pool of worker threads: where work "on the shared pool" or "on a global
// queue" runs. Jobs start in submission order; several run at once.
//
// Jobs may block (a connect retried for seconds, a name lookup, a reply awaited), so a
// job never waits for a busy thread: when every thread is taken, the pool starts one
// more, up to its maximum. Threads beyond the core ones end once they have been idle
// for a while.
class WorkerPool {
public:
    WorkerPool(unsigned coreThreads, unsigned maximumThreads, std::chrono::milliseconds idleLimit);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::function<void()> job);

    // The threads the pool has now.
    std::size_t threadCount() const;

    // The process-wide pool, made on first use, and the most threads it ever has.
    static WorkerPool& shared();
    static constexpr unsigned sharedMaximumThreads = 256;

private:
    // Both with mutex_ held.
    void startThread();
    void joinFinishedThreads();
    void workerLoop();

    const unsigned coreThreads_;
    const unsigned maximumThreads_;
    const std::chrono::milliseconds idleLimit_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busyThreads_ = 0;  // running a job
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    // Threads that have left their loop, joined by whoever starts the next one.
    std::vector<std::thread> finished_;
};

// Runs a job on the shared pool.
inline void runOnPool(std::function<void()> job) { WorkerPool::shared().run(std::move(job)); }

}  // namespace platform
