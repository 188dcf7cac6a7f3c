#include "platform/core/EventLoop.h"

#include "platform/core/Installed.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace platform {

namespace {

Installed<EventLoop> installedLoop("main event loop");

// Work queued from any thread reaches the loop under this lock, shared; installing or
// removing a loop takes it alone, so no post is still inside a loop that is going. Never
// destroyed: workers may post while static destructors run at exit.
std::shared_mutex& postingMutex() {
    static auto* mutex = new std::shared_mutex;
    return *mutex;
}

// Set once a loop has been removed. From then on work queued while none is installed is
// dropped: a worker that finishes while the process ends has no main loop to hand its
// outcome to, and nothing would run it.
std::atomic<bool> loopRemoved{false};

// The loop to queue on, with postingMutex held shared; nothing when the work is to be
// dropped. Queuing before any loop was installed is a programming error (stops the process).
EventLoop* loopForPosting() {
    if (EventLoop* loop = installedLoop.find()) return loop;
    if (loopRemoved.load()) return nullptr;
    return &installedLoop.get();
}

}  // namespace

void setMainEventLoop(EventLoop* loop) {
    std::unique_lock lock(postingMutex());
    installedLoop.set(loop);
    if (loop == nullptr) loopRemoved.store(true);
}

EventLoop& mainEventLoop() { return installedLoop.get(); }

void dispatchMain(std::function<void()> work) {
    std::shared_lock lock(postingMutex());
    if (EventLoop* loop = loopForPosting()) loop->post(std::move(work));
}

void runOnMain(std::function<void()> work) {
    {
        std::shared_lock lock(postingMutex());
        EventLoop* loop = loopForPosting();
        if (loop == nullptr) return;
        if (!loop->isMainThread()) {
            loop->post(std::move(work));
            return;
        }
    }
    // Not under the lock: the work may remove the loop.
    work();
}

TimerId dispatchMainAfter(Duration delay, std::function<void()> work) {
    return mainEventLoop().schedule(delay, std::move(work), false);
}

bool isMainThread() { return mainEventLoop().isMainThread(); }

RepeatingTimer::RepeatingTimer(Duration interval, std::function<void()> tick)
    : id_(mainEventLoop().schedule(interval, std::move(tick), true)) {}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

RepeatingTimer::RepeatingTimer(RepeatingTimer&& other) noexcept : id_(other.id_) { other.id_ = 0; }

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        invalidate();
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void RepeatingTimer::invalidate() {
    if (id_ != 0) {
        mainEventLoop().cancel(id_);
        id_ = 0;
    }
}

}  // namespace platform
