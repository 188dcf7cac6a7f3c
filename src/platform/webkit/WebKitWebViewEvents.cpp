// Key and button routing of the adapter, and the context menu it shows in WebKit's place.
#include "platform/webkit/WebKitWebViewAdapter.h"

#include "platform/webkit/WebKitContextMenu.h"
#include "platform/webkit/WebKitInputEvents.h"

namespace platform::webkit {

void WebKitWebViewAdapter::validateActions(std::function<void()> then) { editingActions_->validate(std::move(then)); }

bool WebKitWebViewAdapter::canPerformAction(const std::string& action) const {
    return editingActions_->canPerform(action);
}

void WebKitWebViewAdapter::popUpContextMenu(const Menu& menu, const MouseEvent&) {
    if (!destroyed_) webkit::popUpContextMenu(view_, menu, menuTrigger_);
}

void WebKitWebViewAdapter::setMenuTrigger(const GdkEvent* event) {
    if (menuTrigger_) gdk_event_free(menuTrigger_);
    menuTrigger_ = event ? gdk_event_copy(event) : gtk_get_current_event();
}

gboolean WebKitWebViewAdapter::buttonPressed(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    auto handler = self->eventHandler_.lock();
    if (!handler) return FALSE;
    // GDK follows the second and third press of a quick click with an event of its own;
    // it belongs to whoever took the press before it, or the page would see a
    // "contextmenu" of a click the kiosk's menu has taken.
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
        return self->takenButtons_.contains(event->button);
    }
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    self->setMenuTrigger(reinterpret_cast<GdkEvent*>(event));
    bool taken = false;
    if (event->button == GDK_BUTTON_SECONDARY) taken = handler->rightMouseDown(mouseEvent(*event));
    else if (event->button == GDK_BUTTON_PRIMARY) taken = handler->mouseDown(mouseEvent(*event));
    if (taken) self->takenButtons_.insert(event->button);
    else self->takenButtons_.erase(event->button);
    return taken;
}

gboolean WebKitWebViewAdapter::contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent* event, WebKitHitTestResult*,
                                           gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    auto handler = self->eventHandler_.lock();
    if (!handler) return FALSE;
    GdkModifierType state = GdkModifierType(0);
    if (event) gdk_event_get_state(event, &state);
    const MouseEvent mouse{modifierFlags(state)};
    self->setMenuTrigger(event);
    // WebKit's own menu is never shown; ours once the editor has said what it can do.
    self->validateActions([weak = std::weak_ptr<WebViewEventHandler>(handler), self, mouse] {
        if (auto current = weak.lock()) self->popUpContextMenu(current->menuForEvent(mouse), mouse);
    });
    return TRUE;
}

gboolean WebKitWebViewAdapter::keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    auto handler = self->eventHandler_.lock();
    if (!handler || event->type != GDK_KEY_PRESS) return FALSE;
    return handler->performKeyEquivalent(keyEvent(*event));
}

void WebKitWebViewAdapter::hierarchyChanged(GtkWidget*, GtkWidget*, gpointer data) {
    static_cast<WebKitWebViewAdapter*>(data)->followToplevel();
}

void WebKitWebViewAdapter::followToplevel() {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    if (!gtk_widget_is_toplevel(toplevel)) toplevel = nullptr;
    if (toplevel == toplevel_) return;
    if (toplevel_) {
        g_signal_handler_disconnect(toplevel_, toplevelKeySignal_);
        g_object_remove_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
    }
    toplevel_ = toplevel;
    toplevelKeySignal_ = 0;
    if (!toplevel_) return;
    g_object_add_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
    // Ahead of the window's own handling, which gives the key to the focused widget.
    toplevelKeySignal_ = g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(keyPressed), this);
}

}  // namespace platform::webkit
