#include "platform/posix/PosixLocalSockets.h"

#include "platform/posix/PosixEventThread.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

class PosixStreamSocket final : public LocalStreamSocket {
public:
    explicit PosixStreamSocket(int descriptor) : descriptor_(descriptor) {}
    ~PosixStreamSocket() override { close(); }

    // Non-blocking: a local connect completes at once or fails, EAGAIN when the
    // listener's queue is full, where a blocking one would wait.
    int connect(const std::string& path) override {
        // The whole structure is passed, zeroed, with the path and its NUL copied in.
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        if (path.size() + 1 > sizeof address.sun_path) return ENAMETOOLONG;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
        return errno;
    }

    std::int64_t write(const std::uint8_t* data, std::size_t size) override {
        // A peer that has closed its end gives EPIPE, not a signal that ends the process.
        const ssize_t written = ::send(descriptor_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        return written < 0 ? -static_cast<std::int64_t>(errno) : static_cast<std::int64_t>(written);
    }

    int peerCredentials(SocketPeerCredentials& credentials) override {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return errno;
        credentials.processId = peer.pid;
        credentials.userId = peer.uid;
        credentials.groupId = peer.gid;
        return 0;
    }

    void whenWritable(std::function<void()> ready) override {
        if (descriptor_ < 0) return;
        watched_ = true;
        PosixEventThread::shared().whenWritable(descriptor_, std::move(ready));
    }

    void close() override {
        if (descriptor_ < 0) return;
        if (watched_) PosixEventThread::shared().forget(descriptor_);
        ::close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_;
    bool watched_ = false;  // the event thread may still know the descriptor
};

}  // namespace

std::unique_ptr<LocalStreamSocket> PosixLocalSockets::makeStreamSocket(int& error) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<PosixStreamSocket>(descriptor);
}

std::size_t PosixLocalSockets::pathCapacity() const { return sizeof(sockaddr_un{}.sun_path); }

std::uint32_t PosixLocalSockets::effectiveUserId() const { return ::geteuid(); }

std::chrono::steady_clock::time_point PosixLocalSockets::now() { return std::chrono::steady_clock::now(); }

void PosixLocalSockets::runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    PosixEventThread::shared().runAfter(delay, std::move(job));
}

}  // namespace platform
