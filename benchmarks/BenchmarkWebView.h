#pragma once

#include "bridge/KioskBridge.h"
#include "platform/core/Application.h"
#include "platform/glib/GLibEventLoop.h"
#include "support/TestEnvironment.h"
#include "support/XvfbDisplay.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The kiosk web view as the application makes it, in a window on a private Xvfb display,
// with the bundle's landing page and user script: what the benchmarks on the real web
// view run in. Loads and scripts wait with a time limit.
class BenchmarkWebView {
public:
    explicit BenchmarkWebView(std::shared_ptr<KioskBridge> bridge);
    ~BenchmarkWebView();
    BenchmarkWebView(const BenchmarkWebView&) = delete;
    BenchmarkWebView& operator=(const BenchmarkWebView&) = delete;

    WebKitWebView* webView() const { return webView_; }
    platform::GLibEventLoop& loop() { return loop_; }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);
    // Loads the URL (or reloads with none) and waits for the load to end.
    bool load(const std::optional<std::string>& url, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs body as an async function in the page world of the main frame: the text of
    // its result, or nothing with the page's error in *error.
    std::optional<std::string> run(const std::string& body, std::chrono::milliseconds limit, std::string* error);

private:
    XvfbDisplay display_;
    platform::GLibEventLoop loop_;
    TemporaryBundle bundle_;
    std::shared_ptr<KioskBridge> bridge_;
    std::shared_ptr<platform::NativeView> content_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
};
