#pragma once

#include "platform/gtk/GtkNativeView.h"

#include <memory>

namespace platform::webkit {

// The web view's widget as a window's content, keeping alive what the system built
// around it. That goes first when the window lets go, while the widget still exists.
class WebKitHostedView final : public GtkNativeView {
public:
    WebKitHostedView(GtkWidget* widget, std::shared_ptr<void> owner) : GtkNativeView(widget), owner_(std::move(owner)) {}
    ~WebKitHostedView() override { owner_.reset(); }

private:
    std::shared_ptr<void> owner_;
};

}  // namespace platform::webkit
