/*
 * Simulates local stream sockets and a clock for tests. Every socket is a record in sockets_, and
 * InMemoryStreamSocket only forwards calls to the owner with its index. Records are never removed,
 * so indices stay valid and closing just marks a record. One mutex guards the records, the
 * scripted results and the clock. The clock moves only through runAfter and advanceBy. Jobs run at
 * once unless holdTimers was called; after that, runAfter and whenWritable queue jobs by due time,
 * and advanceBy runs the ones that fall due.
 */
#include "platform/core/InMemoryLocalSockets.h"

#include <algorithm>
#include <cerrno>

namespace platform {

class InMemoryStreamSocket final : public LocalStreamSocket {
public:
    // Holds a reference to the owner and an index into its records, so the owner must outlive the
    // socket.
    InMemoryStreamSocket(InMemoryLocalSockets& owner, std::size_t index) : owner_(owner), index_(index) {}
    // Destroying a socket closes it, so it stops counting against the descriptor limit.
    ~InMemoryStreamSocket() override { close(); }

    int connect(const std::string& path) override { return owner_.connect(index_, path); }
    std::int64_t write(const std::uint8_t* data, std::size_t size) override { return owner_.write(index_, data, size); }
    void whenWritable(std::function<void()> ready) override { owner_.whenWritable(index_, std::move(ready)); }
    int peerCredentials(SocketPeerCredentials& credentials) override {
        return owner_.peerCredentials(index_, credentials);
    }
    void close() override { owner_.close(index_); }

private:
    InMemoryLocalSockets& owner_;
    std::size_t index_;
};

std::unique_ptr<LocalStreamSocket> InMemoryLocalSockets::makeStreamSocket(int& error) {
    std::lock_guard lock(mutex_);
    error = socketError_;
    // A set socket error takes precedence. A limit of 0 means no limit. Example: with a limit of 2
    // and two open sockets the third gets EMFILE, while closed records do not count.
    if (error == 0 && descriptorLimit_ != 0 && openSocketCountLocked() >= descriptorLimit_) error = EMFILE;
    if (error != 0) return nullptr;
    sockets_.emplace_back();
    return std::make_unique<InMemoryStreamSocket>(*this, sockets_.size() - 1);
}

std::size_t InMemoryLocalSockets::pathCapacity() const {
    std::lock_guard lock(mutex_);
    return pathCapacity_;
}

std::uint32_t InMemoryLocalSockets::effectiveUserId() const {
    std::lock_guard lock(mutex_);
    return effectiveUserId_;
}

std::chrono::steady_clock::time_point InMemoryLocalSockets::now() {
    std::lock_guard lock(mutex_);
    // The simulated time is start_ plus the elapsed time, and it never follows the real clock.
    return start_ + elapsed_;
}

// Without holding, the clock jumps by the delay and the job runs at once on the calling thread,
// after the lock is released so the job may call back in. Example: two runAfter(5s) calls leave
// elapsed at 10s.
void InMemoryLocalSockets::runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        ++timers_;
        if (holdTimers_) {
            // Keyed by due time and then by sequence, so jobs due at the same time run in the
            // order they were scheduled.
            held_.emplace(std::make_pair(elapsed_ + delay, heldSequence_++), std::move(job));
            return;
        }
        elapsed_ += delay;
    }
    job();
}

// Holding stays on for the rest of this object's life; nothing turns it off.
void InMemoryLocalSockets::holdTimers() {
    std::lock_guard lock(mutex_);
    holdTimers_ = true;
}

// Example: with jobs held at 1s and 3s and elapsed 0, advanceBy(2s) runs the 1s job at elapsed 1s
// and then sets elapsed to 2s; the 3s job waits. A job queued while running that falls due by the
// target also runs in this call.
void InMemoryLocalSockets::advanceBy(std::chrono::steady_clock::duration delta) {
    std::unique_lock lock(mutex_);
    const auto target = elapsed_ + delta;
    while (!held_.empty() && held_.begin()->first.first <= target) {
        auto job = std::move(held_.begin()->second);
        // The clock only moves forward, even for a job queued earlier than the current time.
        elapsed_ = std::max(elapsed_, held_.begin()->first.first);
        held_.erase(held_.begin());
        // The lock is released so the job can call back into the sockets.
        lock.unlock();
        job();
        job = nullptr;  // what it held may close a socket, which takes the lock
        lock.lock();
    }
    elapsed_ = target;
}

std::size_t InMemoryLocalSockets::heldJobCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void InMemoryLocalSockets::setSocketError(int error) {
    std::lock_guard lock(mutex_);
    socketError_ = error;
}

void InMemoryLocalSockets::setDescriptorLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    descriptorLimit_ = limit;
}

void InMemoryLocalSockets::setConnectRule(ConnectRule rule) {
    std::lock_guard lock(mutex_);
    connectRule_ = std::move(rule);
}

void InMemoryLocalSockets::queueWriteResults(std::vector<std::int64_t> results) {
    std::lock_guard lock(mutex_);
    // Appended to any results still queued. The next write on a connected socket takes the first
    // one.
    writeResults_.insert(writeResults_.end(), results.begin(), results.end());
}

void InMemoryLocalSockets::setPathCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    pathCapacity_ = capacity;
}

void InMemoryLocalSockets::setEffectiveUserId(std::uint32_t userId) {
    std::lock_guard lock(mutex_);
    effectiveUserId_ = userId;
}

void InMemoryLocalSockets::setPeerCredentials(SocketPeerCredentials credentials) {
    std::lock_guard lock(mutex_);
    peerCredentials_ = credentials;
}

std::vector<InMemoryLocalSockets::SocketRecord> InMemoryLocalSockets::sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
}

std::size_t InMemoryLocalSockets::openSocketCount() const {
    std::lock_guard lock(mutex_);
    return openSocketCountLocked();
}

std::size_t InMemoryLocalSockets::openSocketCountLocked() const {
    return static_cast<std::size_t>(
        std::count_if(sockets_.begin(), sockets_.end(), [](const SocketRecord& socket) { return !socket.closed; }));
}

std::chrono::steady_clock::duration InMemoryLocalSockets::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

int InMemoryLocalSockets::timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_;
}

int InMemoryLocalSockets::connect(std::size_t index, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& socket = sockets_[index];
    socket.connectPaths.push_back(path);
    socket.connectTimes.push_back(elapsed_);
    // Every attempt is logged with its time, even a failing one. With no rule, every connect
    // succeeds.
    const int result = connectRule_ ? connectRule_(path, elapsed_) : 0;
    if (result == 0) socket.connected = true;
    return result;
}

std::int64_t InMemoryLocalSockets::write(std::size_t index, const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    auto& socket = sockets_[index];
    ++socket.writeCalls;
    // An unconnected socket gets -ENOTCONN without using up a scripted result.
    if (!socket.connected) return -ENOTCONN;
    std::int64_t taken = static_cast<std::int64_t>(size);
    if (!writeResults_.empty()) {
        const std::int64_t scripted = writeResults_.front();
        writeResults_.pop_front();
        // A scripted result of zero or less is returned as it is and stores nothing. A positive
        // one caps the bytes taken. Example: a scripted 3 on a write of 10 stores 3 bytes and
        // returns 3.
        if (scripted <= 0) return scripted;
        taken = std::min(taken, scripted);
    }
    socket.written.insert(socket.written.end(), data, data + taken);
    return taken;
}

int InMemoryLocalSockets::peerCredentials(std::size_t index, SocketPeerCredentials& credentials) {
    std::lock_guard lock(mutex_);
    if (!sockets_[index].connected) return ENOTCONN;
    // Without setPeerCredentials, the credentials are built with effectiveUserId_ in both id
    // fields.
    credentials = peerCredentials_.value_or(SocketPeerCredentials{4242, effectiveUserId_, effectiveUserId_});
    return 0;
}

void InMemoryLocalSockets::whenWritable(std::size_t index, std::function<void()> ready) {
    {
        std::lock_guard lock(mutex_);
        // Each wait is counted. While holding, the callback is queued at the current time, so the
        // next advanceBy, even one of zero, runs it.
        ++sockets_[index].writableWaits;
        if (holdTimers_) {
            held_.emplace(std::make_pair(elapsed_, heldSequence_++), std::move(ready));
            return;
        }
    }
    ready();
}

void InMemoryLocalSockets::close(std::size_t index) {
    std::lock_guard lock(mutex_);
    // Only marks the record; it stays in sockets_ so its index and history remain readable.
    sockets_[index].closed = true;
}

}  // namespace platform
