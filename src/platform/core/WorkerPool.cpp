#include "platform/core/WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace platform {

namespace {

constexpr std::chrono::seconds sharedIdleLimit{10};

}  // namespace

WorkerPool::WorkerPool(unsigned coreThreads, unsigned maximumThreads, std::chrono::milliseconds idleLimit)
    : coreThreads_(std::max(coreThreads, 1u)),
      maximumThreads_(std::max(maximumThreads, std::max(coreThreads, 1u))),
      idleLimit_(idleLimit) {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < coreThreads_; ++i) startThread();
}

WorkerPool::~WorkerPool() {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        finished.swap(finished_);
    }
    wake_.notify_all();
    for (auto& [id, thread] : threads) thread.join();
    for (auto& thread : finished) thread.join();
}

void WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Every thread not running a job is already spoken for by an earlier one: this
        // job gets a new thread.
        if (jobs_.size() > threads_.size() - busyThreads_ && threads_.size() < maximumThreads_) startThread();
    }
    wake_.notify_one();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::startThread() {
    joinFinishedThreads();
    try {
        std::thread thread([this] { workerLoop(); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        // No thread to be had now: the job waits for one of those there are.
    }
}

void WorkerPool::joinFinishedThreads() {
    // They have left their loop and need the lock no more.
    for (auto& thread : finished_) thread.join();
    finished_.clear();
}

void WorkerPool::workerLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            if (stopping_) return;
            if (!woken && threads_.size() > coreThreads_) {
                auto self = threads_.find(std::this_thread::get_id());
                finished_.push_back(std::move(self->second));
                threads_.erase(self);
                return;
            }
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busyThreads_;
        lock.unlock();
        job();
        job = nullptr;  // what the job captured goes before the lock is taken again
        lock.lock();
        --busyThreads_;
    }
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: jobs may still be running while static destructors run at exit.
    // The maximum is far more than the work of one application ever keeps blocked at
    // once; a bound all the same, so that a runaway caller cannot exhaust the process's
    // threads.
    static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()), sharedMaximumThreads,
                                             sharedIdleLimit);
    return *pool;
}

}  // namespace platform
