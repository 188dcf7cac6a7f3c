#pragma once

#include <memory>

class KioskBridge;

// The battery device bridge: its page handlers and events. Not built on this platform
// yet: attaching registers nothing and detaching restores nothing.
namespace BatteryBridge {
inline void attach(const std::shared_ptr<KioskBridge>&) {}
inline void detach() {}
}  // namespace BatteryBridge
