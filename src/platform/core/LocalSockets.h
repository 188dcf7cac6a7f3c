#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Who runs the process at the other end of a connected local socket, as the kernel
// recorded it when that process listened.
struct SocketPeerCredentials {
    std::int64_t processId = 0;
    std::uint32_t userId = 0;
    std::uint32_t groupId = 0;
};

// The client end of one local (Unix-domain) stream socket, non-blocking: no call waits
// for the peer. Each call is one call of the C library; failures come back as the errno
// of that call.
class LocalStreamSocket {
public:
    virtual ~LocalStreamSocket() = default;
    // Connects to the socket at the path: 0, or the errno. EAGAIN: the listener's queue
    // of connections it has not accepted yet is full.
    virtual int connect(const std::string& path) = 0;
    // One write of up to size bytes, never raising SIGPIPE: the count written (0
    // included), or minus the errno. -EAGAIN: the peer's buffer is full.
    virtual std::int64_t write(const std::uint8_t* data, std::size_t size) = 0;
    // The connected peer's credentials: 0, or the errno.
    virtual int peerCredentials(SocketPeerCredentials& credentials) = 0;
    // Calls ready once, on the sockets' event thread, when a write may take bytes again
    // or fail at once. Holds no thread meanwhile. Closing the socket drops the call.
    virtual void whenWritable(std::function<void()> ready) = 0;
    // Closes the descriptor; later calls do nothing. Destroying the socket closes it too.
    virtual void close() = 0;
};

// Local stream sockets, the clock that a connect retry counts on and the timers it waits
// on. What waits on a socket or a timer runs on the sockets' event thread: it must not
// block, since everything else that waits there waits behind it.
class LocalSockets {
public:
    virtual ~LocalSockets() = default;
    // socket(AF_UNIX, SOCK_STREAM, 0): the socket, or nothing with error set to the errno.
    virtual std::unique_ptr<LocalStreamSocket> makeStreamSocket(int& error) = 0;
    // Size of the address structure's path field, its terminating NUL included.
    virtual std::size_t pathCapacity() const = 0;
    // The user this process runs as (effective user id).
    virtual std::uint32_t effectiveUserId() const = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Runs the job once after the delay, on the event thread; holds no thread meanwhile.
    virtual void runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) = 0;
};

// Installs the process-wide sockets; nothing restores the C library's.
void setLocalSockets(LocalSockets* sockets);
LocalSockets& localSockets();

}  // namespace platform
