/*
 * Supplies the process-wide web view backend, which creates WebKit configurations and wraps them
 * in WebKit web view adapters.
 */
#include "platform/core/WebView.h"
#include "platform/webkit/WebKitConfiguration.h"
#include "platform/webkit/WebKitWebViewAdapter.h"

#include <cstdlib>

namespace platform {

namespace {

class WebKitBackend final : public WebViewBackend {
public:
    std::shared_ptr<WebViewConfiguration> makeConfiguration() override {
        return std::make_shared<webkit::WebKitConfiguration>();
    }

    std::shared_ptr<WebView> makeWebView(std::shared_ptr<WebViewConfiguration> configuration) override {
        auto webKitConfiguration = std::dynamic_pointer_cast<webkit::WebKitConfiguration>(std::move(configuration));
        // Configurations come from this backend only.
        if (!webKitConfiguration) std::abort();
        return std::make_shared<webkit::WebKitWebViewAdapter>(std::move(webKitConfiguration));
    }
};

}  // namespace

WebViewBackend& webViewBackend() {
    // Built on the first call, thread-safely under C++11 rules, and shared by every later caller.
    static WebKitBackend backend;
    return backend;
}

}  // namespace platform
