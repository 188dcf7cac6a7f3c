#include "platform/posix/PosixEventThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

// What a failed epoll registration falls back to: asking again a little later, so a
// writer never waits for an event that cannot come.
constexpr std::chrono::milliseconds unwatchedRetryInterval{20};

}  // namespace

PosixEventThread& PosixEventThread::shared() {
    static auto* thread = new PosixEventThread();
    return *thread;
}

PosixEventThread::PosixEventThread()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || wakeup_ < 0) throw std::system_error(errno, std::generic_category(), "event thread");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeup_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "event thread");
    std::thread([this] { loop(); }).detach();
}

void PosixEventThread::runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    const auto due = std::chrono::steady_clock::now() + delay;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        auto added = timers_.emplace(due, std::move(job));
        first = added == timers_.begin();
    }
    // Only a timer due before every other one shortens the thread's wait.
    if (first) wake();
}

void PosixEventThread::whenWritable(int descriptor, std::function<void()> ready) {
    // What a replaced wait held goes after the lock: it may close a socket, which forgets it here.
    std::function<void()> replaced;
    {
        std::lock_guard lock(mutex_);
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        event.data.fd = descriptor;
        const bool watched = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event) == 0 ||
                             (errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) == 0);
        if (watched) {
            std::swap(writable_[descriptor], ready);
            replaced = std::move(ready);
            return;
        }
    }
    runAfter(unwatchedRetryInterval, std::move(ready));
}

void PosixEventThread::forget(int descriptor) {
    std::function<void()> dropped;  // destroyed after the lock, as above
    std::lock_guard lock(mutex_);
    if (auto waiting = writable_.find(descriptor); waiting != writable_.end()) {
        dropped = std::move(waiting->second);
        writable_.erase(waiting);
    }
    // Also after its wait has fired: the registration outlives that, and closing the
    // descriptor ends it only once no child still holds a copy.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr);
}

void PosixEventThread::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!::write(wakeup_, &one, sizeof one);
}

void PosixEventThread::loop() {
    std::vector<epoll_event> events(64);
    while (true) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (!timers_.empty()) {
                const auto left = timers_.begin()->first - std::chrono::steady_clock::now();
                // Rounded up: a wait that ends before the timer is due only waits again.
                const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(milliseconds, 0, 60'000));
            }
        }
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);

        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < count; ++i) {
                const int descriptor = events[i].data.fd;
                if (descriptor == wakeup_) {
                    std::uint64_t drained;
                    (void)!::read(wakeup_, &drained, sizeof drained);
                    continue;
                }
                // A descriptor forgotten after the event came has nothing waiting any more.
                auto waiting = writable_.find(descriptor);
                if (waiting == writable_.end()) continue;
                ready.push_back(std::move(waiting->second));
                writable_.erase(waiting);
            }
            const auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                ready.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
        }
        for (auto& job : ready) job();
    }
}

}  // namespace platform
