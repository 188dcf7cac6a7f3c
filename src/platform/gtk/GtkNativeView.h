#pragma once

#include "platform/core/Application.h"

#include <gtk/gtk.h>

namespace platform {

// A native view backed by a GTK widget; keeps a reference to the widget while it lives.
class GtkNativeView : public NativeView {
public:
    explicit GtkNativeView(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
    ~GtkNativeView() override { g_object_unref(widget_); }
    GtkNativeView(const GtkNativeView&) = delete;
    GtkNativeView& operator=(const GtkNativeView&) = delete;

    GtkWidget* widget() const { return widget_; }

private:
    GtkWidget* widget_;
};

}  // namespace platform
