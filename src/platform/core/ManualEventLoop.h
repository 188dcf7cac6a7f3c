#pragma once

#include "platform/core/EventLoop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

// A main loop driven by hand, with a virtual clock: the tests' stand-in for the GLib
// loop. Posted work runs in order when the owner runs the loop; timers fire only when
// the virtual clock is advanced past them. The constructing thread is the main thread.
class ManualEventLoop final : public EventLoop {
public:
    ManualEventLoop();

    void post(std::function<void()> work) override;
    TimerId schedule(Duration delay, std::function<void()> work, bool repeating) override;
    void cancel(TimerId id) override;
    bool isMainThread() const override;

    // Runs posted work and due timers until nothing is left at the current time.
    void runUntilIdle();
    // Moves the virtual clock forward, firing timers in due order on the way.
    void advanceBy(Duration delta);
    // Runs the loop, waiting in real time for work posted from other threads, until the
    // condition holds or the real-time limit passes. Returns the condition's last value.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

    Duration now() const { return now_; }
    std::size_t pendingTimerCount() const;

private:
    struct Timer {
        Duration due;
        Duration interval;
        bool repeating;
        std::function<void()> work;
    };
    bool runOnePosted();
    bool fireOneDueTimer();

    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimerId_ = 1;
    Duration now_{0};
};

}  // namespace platform
