#pragma once

#include <memory>

class KioskBridge;

// The audio device bridge: its page handlers and events. Not built on this platform
// yet: attaching registers nothing and detaching restores nothing.
namespace AudioBridge {
inline void attach(const std::shared_ptr<KioskBridge>&) {}
inline void detach() {}
}  // namespace AudioBridge
