#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

using Duration = std::chrono::milliseconds;
using TimerId = std::uint64_t;

// The main thread's queue. The application runs it on the GLib main loop; tests run a
// manual loop with a virtual clock. Everything the system calls "the main thread" or
// "the main queue" goes through the loop installed with setMainEventLoop.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Queues work for the main thread. Safe from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs work on the main thread after the delay, once or repeatedly. Main thread only.
    virtual TimerId schedule(Duration delay, std::function<void()> work, bool repeating) = 0;
    // Cancels a scheduled timer; unknown or finished ids are ignored. Main thread only.
    virtual void cancel(TimerId id) = 0;
    virtual bool isMainThread() const = 0;
};

// Installs the loop, or removes it with nullptr. Once removal has returned, no thread
// is still queuing work on the removed loop.
void setMainEventLoop(EventLoop* loop);
EventLoop& mainEventLoop();

// Queues work on the main thread (never runs it inline). Safe from any thread. Once the
// main loop has been removed (the process is ending), the work is dropped.
void dispatchMain(std::function<void()> work);
// Runs work at once when already on the main thread, otherwise queues it there; dropped
// as dispatchMain's once the main loop has been removed.
void runOnMain(std::function<void()> work);
// One-shot delayed work on the main queue.
TimerId dispatchMainAfter(Duration delay, std::function<void()> work);
bool isMainThread();

// A repeating main-loop timer that stops when invalidated or destroyed. Main thread only.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(Duration interval, std::function<void()> tick);
    ~RepeatingTimer();
    RepeatingTimer(RepeatingTimer&& other) noexcept;
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void invalidate();
    bool isValid() const { return id_ != 0; }

private:
    TimerId id_ = 0;
};

}  // namespace platform
