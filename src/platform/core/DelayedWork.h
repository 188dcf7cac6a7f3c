#pragma once

#include "platform/core/EventLoop.h"

#include <functional>

namespace platform {

// Hands the job to the shared worker pool once the delay has passed, from a timer
// thread of its own, so nothing blocks meanwhile. Safe from any thread.
void runOnPoolAfter(Duration delay, std::function<void()> job);

}  // namespace platform
