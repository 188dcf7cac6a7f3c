#pragma once

#include "platform/core/EventLoop.h"

#include <memory>

namespace platform {

// The application's main loop: GLib's default main context, run on the thread that
// makes the loop. The header shows no GLib type.
class GLibEventLoop final : public EventLoop {
public:
    GLibEventLoop();
    ~GLibEventLoop() override;

    void post(std::function<void()> work) override;
    TimerId schedule(Duration delay, std::function<void()> work, bool repeating) override;
    void cancel(TimerId id) override;
    bool isMainThread() const override;

    // Iterates the default context until the condition holds or the limit passes (tests
    // and start-up waits; the application itself runs through GTK's loop).
    bool runUntil(const std::function<bool()>& condition, Duration limit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
