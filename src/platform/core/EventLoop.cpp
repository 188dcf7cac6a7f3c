#include "platform/core/EventLoop.h"

#include "platform/core/Installed.h"

namespace platform {

namespace {
Installed<EventLoop> installedLoop("main event loop");
}

void setMainEventLoop(EventLoop* loop) { installedLoop.set(loop); }

EventLoop& mainEventLoop() { return installedLoop.get(); }

void dispatchMain(std::function<void()> work) { mainEventLoop().post(std::move(work)); }

void runOnMain(std::function<void()> work) {
    if (mainEventLoop().isMainThread()) {
        work();
    } else {
        mainEventLoop().post(std::move(work));
    }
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
