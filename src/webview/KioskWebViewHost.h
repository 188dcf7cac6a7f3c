#pragma once

#include "platform/core/Application.h"
#include "webview/KioskWebView.h"

#include <memory>

// Runs the web view host's lifecycle for a window: makes the coordinator, then the web
// view, and hands the window a view that keeps both alive; when the window lets go of
// that view, the host is dismantled.
class KioskWebViewHost {
public:
    static std::shared_ptr<platform::NativeView> make(KioskWebView representable);
    ~KioskWebViewHost();

    KioskWebViewHost(const KioskWebViewHost&) = delete;
    KioskWebViewHost& operator=(const KioskWebViewHost&) = delete;

private:
    explicit KioskWebViewHost(KioskWebView representable) : representable_(std::move(representable)) {}

    KioskWebView representable_;
    std::shared_ptr<KioskWebView::Coordinator> coordinator_;
    std::shared_ptr<KioskWKWebView> webView_;
};
