#pragma once

#include "platform/core/LocalSockets.h"

namespace platform {

// Local stream sockets of the C library (AF_UNIX, SOCK_STREAM, non-blocking), the steady
// clock, and one event thread of the process that waits for all of them.
class PosixLocalSockets final : public LocalSockets {
public:
    std::unique_ptr<LocalStreamSocket> makeStreamSocket(int& error) override;
    std::size_t pathCapacity() const override;
    std::uint32_t effectiveUserId() const override;
    std::chrono::steady_clock::time_point now() override;
    void runAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) override;
};

}  // namespace platform
