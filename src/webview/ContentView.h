#pragma once

#include "platform/core/Application.h"

#include <memory>

class KioskBridge;

// The view of the single window: the kiosk web view, wired to the page bridge.
namespace ContentView {
std::shared_ptr<platform::NativeView> make(const std::shared_ptr<KioskBridge>& bridge);
}
