#pragma once

#include <memory>

class KioskBridge;

// The keyboard device bridge: its page handlers and events. Not built on this platform
// yet: attaching registers nothing and detaching restores nothing.
namespace KeyboardBridge {
inline void attach(const std::shared_ptr<KioskBridge>&) {}
inline void detach() {}
}  // namespace KeyboardBridge
