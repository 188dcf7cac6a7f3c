#pragma once

#include "platform/core/LocalSockets.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Local sockets in memory, for tests: a virtual clock, scripted outcomes for socket(),
// connect() and each write, and a record of every socket.
//
// By default a timer moves the virtual clock on by its delay and runs its job at once on
// the thread that set it, and a socket is writable at once. Once timers are held, both
// wait until the test moves the clock on, each holding nothing but its job.
class InMemoryLocalSockets final : public LocalSockets {
public:
    // What one socket went through.
    struct SocketRecord {
        std::vector<std::string> connectPaths;                                // one per attempt
        std::vector<std::chrono::steady_clock::duration> connectTimes;       // virtual time of each attempt
        bool connected = false;
        std::vector<std::uint8_t> written;
        int writeCalls = 0;
        int writableWaits = 0;
        bool closed = false;
    };

    // Decides a connect attempt from the path and the virtual time since the start: 0, or the errno.
    using ConnectRule = std::function<int(const std::string& path, std::chrono::steady_clock::duration elapsed)>;

    std::unique_ptr<LocalStreamSocket> makeStreamSocket(int& error) override;
    std::size_t pathCapacity() const override;
    std::uint32_t effectiveUserId() const override;
    std::chrono::steady_clock::time_point now() override;
    void runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) override;

    // From now on timers and writable sockets wait for advanceBy.
    void holdTimers();
    // Moves the virtual clock on, running on this thread, in due order, every held job
    // that falls due on the way (also those they set in turn).
    void advanceBy(std::chrono::steady_clock::duration delta);
    // Held jobs not run yet.
    std::size_t heldJobCount() const;

    // socket() fails with this errno (0: succeeds).
    void setSocketError(int error);
    // socket() fails with EMFILE, as the C library's does at the process's descriptor
    // limit, while this many sockets are open (made and not closed); 0: no limit.
    void setDescriptorLimit(std::size_t limit);
    // Every attempt succeeds until a rule is set.
    void setConnectRule(ConnectRule rule);
    // Outcomes of the next write calls, in order: a positive count caps the bytes taken,
    // 0 is a write that took nothing, a negative value is minus the errno. Once they are
    // used up, every write takes all it is given.
    void queueWriteResults(std::vector<std::int64_t> results);
    void setPathCapacity(std::size_t capacity);
    void setEffectiveUserId(std::uint32_t userId);
    // The credentials a connected socket reports (by default: the effective user, pid 4242).
    void setPeerCredentials(SocketPeerCredentials credentials);

    std::vector<SocketRecord> sockets() const;
    // Sockets made and not closed yet.
    std::size_t openSocketCount() const;
    std::chrono::steady_clock::duration elapsed() const;
    // Timers set so far.
    int timerCount() const;

private:
    friend class InMemoryStreamSocket;
    int connect(std::size_t index, const std::string& path);
    std::int64_t write(std::size_t index, const std::uint8_t* data, std::size_t size);
    int peerCredentials(std::size_t index, SocketPeerCredentials& credentials);
    void whenWritable(std::size_t index, std::function<void()> ready);
    void close(std::size_t index);
    std::size_t openSocketCountLocked() const;

    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::chrono::steady_clock::duration elapsed_{};
    int timers_ = 0;
    bool holdTimers_ = false;
    // Keyed by due time, then by the order they were set in.
    std::map<std::pair<std::chrono::steady_clock::duration, std::uint64_t>, std::function<void()>> held_;
    std::uint64_t heldSequence_ = 0;
    int socketError_ = 0;
    std::size_t descriptorLimit_ = 0;
    ConnectRule connectRule_;
    std::deque<std::int64_t> writeResults_;
    std::size_t pathCapacity_ = 108;
    std::uint32_t effectiveUserId_ = 1000;
    std::optional<SocketPeerCredentials> peerCredentials_;
    std::vector<SocketRecord> sockets_;
};

// Installs the in-memory sockets for the life of the object.
class ScopedLocalSockets {
public:
    explicit ScopedLocalSockets(LocalSockets& sockets) { setLocalSockets(&sockets); }
    ~ScopedLocalSockets() { setLocalSockets(nullptr); }
    ScopedLocalSockets(const ScopedLocalSockets&) = delete;
    ScopedLocalSockets& operator=(const ScopedLocalSockets&) = delete;
};

}  // namespace platform
