#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The client end of one local (Unix-domain) stream socket. Each call is one call of the
// C library; failures come back as the errno of that call.
class LocalStreamSocket {
public:
    virtual ~LocalStreamSocket() = default;
    // Connects to the socket at the path: 0, or the errno.
    virtual int connect(const std::string& path) = 0;
    // One write of up to size bytes, never raising SIGPIPE: the count written (0
    // included), or minus the errno.
    virtual std::int64_t write(const std::uint8_t* data, std::size_t size) = 0;
    // The connected peer's credentials: 0, or the errno.
    virtual int peerCredentials(SocketPeerCredentials& credentials) = 0;
    // Closes the descriptor; later calls do nothing. Destroying the socket closes it too.
    virtual void close() = 0;
};

// Local stream sockets and the clock that a connect retry waits on.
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
    virtual void sleepFor(std::chrono::steady_clock::duration duration) = 0;
};

// Installs the process-wide sockets; nothing restores the C library's.
void setLocalSockets(LocalSockets* sockets);
LocalSockets& localSockets();

}  // namespace platform
