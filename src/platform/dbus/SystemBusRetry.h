#pragma once

#include <algorithm>
#include <chrono>

namespace platform::dbus {

// How long a backend waits before it tries the system bus again, after the bus went away
// or could not be reached that many times in a row: a restarted bus daemon is back within
// moments, one that stays away is tried every few seconds at little cost (a refused
// connect on a local socket).
inline std::chrono::milliseconds systemBusRetryDelay(unsigned failedAttempts) {
    const unsigned doublings = std::min(failedAttempts, 4u);
    return std::chrono::milliseconds(250) * (1u << doublings);
}

}  // namespace platform::dbus
