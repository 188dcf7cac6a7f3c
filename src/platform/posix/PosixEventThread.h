#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace platform {

// One thread of the process that waits, with epoll, for descriptors to become writable
// and for timers to fall due, and runs what waits for them. Any number of waits take
// this one thread, and only while what they wait for runs; that work must not block.
// Safe from any thread.
class PosixEventThread {
public:
    // Made on first use, never destroyed: work may still wait while static destructors run.
    static PosixEventThread& shared();

    PosixEventThread(const PosixEventThread&) = delete;
    PosixEventThread& operator=(const PosixEventThread&) = delete;

    void runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job);
    // Calls ready once when the descriptor is writable (or has failed). One wait per
    // descriptor: a later one replaces it.
    void whenWritable(int descriptor, std::function<void()> ready);
    // Drops the descriptor's wait; called before the descriptor is closed, so that its
    // number, once reused, inherits nothing.
    void forget(int descriptor);

private:
    PosixEventThread();
    void loop();
    void wake();

    int epoll_ = -1;
    int wakeup_ = -1;  // an eventfd that ends the thread's wait when a timer comes first
    std::mutex mutex_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::map<int, std::function<void()>> writable_;
};

}  // namespace platform
