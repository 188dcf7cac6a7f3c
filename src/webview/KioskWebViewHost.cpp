/*
 * Builds the coordinator, then the web view that needs it, and returns a hosted view that keeps
 * this host alive.
 */
#include "webview/KioskWebViewHost.h"

std::shared_ptr<platform::NativeView> KioskWebViewHost::make(KioskWebView representable) {
    auto host = std::shared_ptr<KioskWebViewHost>(new KioskWebViewHost(std::move(representable)));
    host->coordinator_ = host->representable_.makeCoordinator();
    host->webView_ = host->representable_.makeNSView(KioskWebView::Context{host->coordinator_});
    return host->webView_->webView().makeHostedView(host);
}

KioskWebViewHost::~KioskWebViewHost() {
    // Runs dismantleNSView only when both were made.
    if (webView_ && coordinator_) KioskWebView::dismantleNSView(*webView_, *coordinator_);
}
