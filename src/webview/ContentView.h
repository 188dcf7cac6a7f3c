#pragma once

#include <memory>

class KioskBridge;

// The view of the single window: the kiosk web view, wired to the page bridge.
namespace ContentView {
void make(const std::shared_ptr<KioskBridge>& bridge);
}
