#include "webview/ContentView.h"

namespace ContentView {
void make(const std::shared_ptr<KioskBridge>&) {
    // The window stays empty until the web view host is built.
}
}  // namespace ContentView
