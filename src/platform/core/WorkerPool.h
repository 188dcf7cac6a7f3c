#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The shared pool of worker threads: where work "on the shared pool" or "on a global
// queue" runs. Jobs start in submission order; several run at once.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::function<void()> job);

    // The process-wide pool, made on first use.
    static WorkerPool& shared();

private:
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs a job on the shared pool.
inline void runOnPool(std::function<void()> job) { WorkerPool::shared().run(std::move(job)); }

}  // namespace platform
