#include "platform/core/WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

constexpr std::chrono::seconds sharedIdleLimit{10};

}  // namespace

// What the pool's threads share. Each thread holds a reference of its own, so a thread
// that ends on idle may still be leaving when the pool itself goes.
struct WorkerPool::State {
    State(unsigned core, unsigned maximum, std::chrono::milliseconds idle)
        : coreThreads(core), maximumThreads(maximum), idleLimit(idle) {}

    const unsigned coreThreads;
    const unsigned maximumThreads;
    const std::chrono::milliseconds idleLimit;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t busyThreads = 0;  // running a job
    bool stopping = false;
    std::map<std::thread::id, std::thread> threads;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& state) {
    std::unique_lock lock(state->mutex);
    while (true) {
        const bool woken =
            state->wake.wait_for(lock, state->idleLimit, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->jobs.empty()) {
            if (state->stopping) return;
            if (!woken && state->threads.size() > state->coreThreads) {
                // Ends on idle: detached here, so nothing is left for anyone to join.
                auto self = state->threads.find(std::this_thread::get_id());
                self->second.detach();
                state->threads.erase(self);
                return;
            }
            continue;
        }
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        ++state->busyThreads;
        lock.unlock();
        job();
        job = nullptr;  // what the job captured goes before the lock is taken again
        lock.lock();
        --state->busyThreads;
    }
}

// With the state's mutex held.
void startThread(const std::shared_ptr<WorkerPool::State>& state) {
    try {
        std::thread thread([state] { workerLoop(state); });
        const auto id = thread.get_id();
        state->threads.emplace(id, std::move(thread));
    } catch (const std::system_error&) {
        // No thread to be had now: the job waits for one of those there are.
    }
}

}  // namespace

WorkerPool::WorkerPool(unsigned coreThreads, unsigned maximumThreads, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(std::max(coreThreads, 1u), std::max(maximumThreads, std::max(coreThreads, 1u)),
                                     idleLimit)) {
    std::lock_guard lock(state_->mutex);
    for (unsigned i = 0; i < state_->coreThreads; ++i) startThread(state_);
}

WorkerPool::~WorkerPool() {
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& [id, thread] : threads) thread.join();
}

void WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // Every thread not running a job is already spoken for by an earlier one: this
        // job gets a new thread.
        if (state_->jobs.size() > state_->threads.size() - state_->busyThreads &&
            state_->threads.size() < state_->maximumThreads) {
            startThread(state_);
        }
    }
    state_->wake.notify_one();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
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
