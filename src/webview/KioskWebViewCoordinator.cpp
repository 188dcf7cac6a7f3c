#include "webview/KioskWebView.h"

void KioskWebView::Coordinator::decidePolicyForNavigationAction(
    platform::WebView&, platform::NavigationType type,
    platform::Completion<platform::NavigationActionPolicy> decisionHandler) {
    // Only the history is off limits: no URL, scheme, host or frame is checked.
    decisionHandler(type == platform::NavigationType::BackForward ? platform::NavigationActionPolicy::Cancel
                                                                  : platform::NavigationActionPolicy::Allow);
}

void KioskWebView::Coordinator::didCommitNavigation(platform::WebView& webView) {
    // The document shown, never a load still in flight (a redirect may lead elsewhere).
    bridge_->setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin::init(webView.committedUrl()));
}

void KioskWebView::Coordinator::didFinishNavigation(platform::WebView& webView) {
    bridge_->setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin::init(webView.committedUrl()));
    bridge_->deliverAppAuthSecretIfPossible();
}
