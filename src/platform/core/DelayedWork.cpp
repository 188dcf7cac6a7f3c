#include "platform/core/DelayedWork.h"

#include "platform/core/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// One thread that sleeps until the earliest job is due and hands it to the pool.
class PoolTimer {
public:
    PoolTimer() : thread_([this] { run(); }) { thread_.detach(); }

    void add(std::chrono::steady_clock::time_point due, std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace(due, std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = jobs_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            auto job = std::move(first->second);
            jobs_.erase(first);
            runOnPool(std::move(job));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
    std::thread thread_;
};

}  // namespace

void runOnPoolAfter(Duration delay, std::function<void()> job) {
    // Never destroyed: the timer thread may still wait while static destructors run.
    static PoolTimer* timer = new PoolTimer();
    timer->add(std::chrono::steady_clock::now() + delay, std::move(job));
}

}  // namespace platform
