#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// The shared pool of worker threads: where work "on the shared pool" or "on a global
// queue" runs. Jobs start in submission order; several run at once.
//
// Jobs may block (a name lookup, a reply awaited), so a job never waits for a busy
// thread: when every thread is taken, the pool starts one more, up to its maximum. Threads beyond the core ones end once they have been idle
// for a while: such a thread lets go of itself (it is detached) and keeps what it still
// touches alive by its own reference, so no one has to join it later.
class WorkerPool {
public:
    WorkerPool(unsigned coreThreads, unsigned maximumThreads, std::chrono::milliseconds idleLimit);
    // Lets the jobs still queued run, then waits for the threads; a thread that ended on
    // idle before is not waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void run(std::function<void()> job);

    // The threads the pool has now.
    std::size_t threadCount() const;

    // The process-wide pool, made on first use, and the most threads it ever has. It is
    // never destroyed: jobs may still run while static destructors run at exit, and its
    // idle threads simply end with the process.
    static WorkerPool& shared();
    static constexpr unsigned sharedMaximumThreads = 256;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs a job on the shared pool.
inline void runOnPool(std::function<void()> job) { WorkerPool::shared().run(std::move(job)); }

}  // namespace platform
