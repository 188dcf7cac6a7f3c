/*
 * Drives posted work and timers by hand against a virtual clock that only advanceBy moves. The
 * queue and timers are shared with other threads under one mutex, and each job runs with the lock
 * released so it may post or schedule more. runUntilIdle tries posted work before due timers on
 * every round.
 */
#include "platform/core/ManualEventLoop.h"

namespace platform {

ManualEventLoop::ManualEventLoop() : mainThread_(std::this_thread::get_id()) {}

void ManualEventLoop::post(std::function<void()> work) {
    // Signalled under the lock: once the work is queued the owner may run it and destroy
    // the loop, and it cannot get past the lock before the signal is given.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
}

TimerId ManualEventLoop::schedule(Duration delay, std::function<void()> work, bool repeating) {
    std::lock_guard lock(mutex_);
    TimerId id = nextTimerId_++;
    // The due time counts on the virtual clock: scheduled at 5 ms with a 10 ms delay, the timer
    // fires once the clock reaches 15 ms.
    timers_.emplace(id, Timer{now_ + delay, delay, repeating, std::move(work)});
    return id;
}

void ManualEventLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

bool ManualEventLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

std::size_t ManualEventLoop::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

bool ManualEventLoop::runOnePosted() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    work();
    return true;
}

bool ManualEventLoop::fireOneDueTimer() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            // Picks the earliest due timer; on equal due times the lower id wins, since the map
            // runs in id order.
            if (it->second.due <= now_ && (due == timers_.end() || it->second.due < due->second.due)) due = it;
        }
        if (due == timers_.end()) return false;
        work = due->second.work;
        // A repeating timer is moved on before its work runs, so the work may cancel it.
        if (due->second.repeating) {
            due->second.due += due->second.interval;
        } else {
            timers_.erase(due);
        }
    }
    work();
    return true;
}

void ManualEventLoop::runUntilIdle() {
    while (runOnePosted() || fireOneDueTimer()) {
    }
}

void ManualEventLoop::advanceBy(Duration delta) {
    const Duration target = now_ + delta;
    runUntilIdle();
    while (true) {
        Duration next = target;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, timer] : timers_) {
                // Stops at each due time before the target: from 0, advancing 25 ms with a 10 ms
                // repeating timer sets the clock to 10, 20, then 25.
                if (timer.due < next) next = timer.due;
            }
        }
        now_ = next;
        runUntilIdle();
        if (now_ >= target) break;
    }
}

bool ManualEventLoop::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        runUntilIdle();
        if (condition()) return true;
        std::unique_lock lock(mutex_);
        // Waits in real time for work posted by other threads or for the deadline; timers cannot
        // wake it, since the virtual clock stands still here.
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            runUntilIdle();
            return condition();
        }
    }
}

}  // namespace platform
