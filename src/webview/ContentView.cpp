#include "webview/ContentView.h"

#include "session/AppAuthWKSchemeHandler.h"
#include "webview/KioskWebView.h"
#include "webview/KioskWebViewHost.h"

namespace ContentView {
std::shared_ptr<platform::NativeView> make(const std::shared_ptr<KioskBridge>& bridge) {
    // The whole content of the window: the kiosk web view, nothing around it.
    return KioskWebViewHost::make(
        KioskWebView(bridge, platform::webViewBackend(), [](KioskWebView::ContextProvider provider) {
            return std::make_shared<AppAuthWKSchemeHandler>(std::move(provider));
        }));
}
}  // namespace ContentView
