#include "webview/KioskWebView.h"

#include "webview/ContentViewLog.h"

namespace {
constexpr const char* eventNamePrefix = "keltov2:kioskbridgenotification:";
}  // namespace

void KioskWebView::sendNotificationToPage(const std::weak_ptr<KioskWKWebView>& weakView, const std::string& type,
                                          const JsonValue& payload) {
    auto view = weakView.lock();
    if (!view) return;
    // The detail is the JSON text itself, not a parsed value: the page parses it.
    auto detail = payload.encode();
    if (!detail) {
        contentViewLog().error("bridge notify '" + type + "' failed: " + detail.error().localizedDescription());
        return;
    }
    view->webView().callAsyncJavaScript("window.dispatchEvent(new CustomEvent(eventName, { detail: detail }))",
                                        {{"eventName", eventNamePrefix + type}, {"detail", detail.value()}},
                                        [type](std::optional<platform::Error> error) {
                                            if (!error) return;
                                            contentViewLog().error("bridge notify '" + type +
                                                                   "' failed: " + error->localizedDescription());
                                        });
}

void KioskWebView::sendAppAuthSecretToPage(const std::weak_ptr<KioskWKWebView>& weakView,
                                           const std::shared_ptr<KioskBridge>& bridge, const std::string& secret) {
    auto view = weakView.lock();
    if (!view) return;
    // Pinned from the page shown now, which may differ from the one shown when the
    // delivery was decided. The pin stays even if the page function then fails.
    bridge->pinAppAuthOrigin(view->webView().url());
    view->webView().callAsyncJavaScript("window.top.__ombrixSetAppAuthSecret(secret)", {{"secret", secret}},
                                        [](std::optional<platform::Error> error) {
                                            // The secret itself is never logged.
                                            if (error) {
                                                contentViewLog().error("appAuthSecret deliver failed: " +
                                                                       error->localizedDescription());
                                            }
                                        });
}
