#include "webview/ContentView.h"

namespace ContentView {
std::shared_ptr<platform::NativeView> make(const std::shared_ptr<KioskBridge>&) {
    // The window stays empty until the web view host is built.
    return nullptr;
}
}  // namespace ContentView
