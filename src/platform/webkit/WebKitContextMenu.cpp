/*
 * Builds a GtkMenu for a web view from a core Menu and pops it up. Each item's activate handler
 * carries a heap ItemAction, freed together with the handler. The action either goes to the item's
 * target through a weak reference or runs as a WebKit editing command. Menus made here are tagged,
 * so that showing a new one first destroys those still attached to the view. A closed menu is
 * destroyed from an idle callback.
 */
#include "platform/webkit/WebKitContextMenu.h"

#include "platform/glib/GLibPostedWork.h"
#include "platform/webkit/WebKitEditingActions.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace platform::webkit {

namespace {

struct ItemAction {
    // Takes a reference on the web view so that it outlives every menu item that may run an
    // editing command in it.
    ItemAction(WebKitWebView* view, std::weak_ptr<MenuTarget> target, bool hasTarget, std::string action)
        : webView(WEBKIT_WEB_VIEW(g_object_ref(view))), target(std::move(target)), hasTarget(hasTarget),
          action(std::move(action)) {}
    ~ItemAction() { g_object_unref(webView); }
    ItemAction(const ItemAction&) = delete;
    ItemAction& operator=(const ItemAction&) = delete;

    WebKitWebView* webView;
    std::weak_ptr<MenuTarget> target;
    // Recorded separately from the weak pointer: an item whose target has since gone does nothing,
    // rather than falling back to an editing command.
    bool hasTarget;
    std::string action;
};

void activateItem(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<const ItemAction*>(data);
    if (item->hasTarget) {
        if (auto target = item->target.lock()) target->performMenuAction(item->action);
        return;
    }
    // Actions with no matching editing command are ignored.
    if (auto command = editingCommandForAction(item->action)) {
        webkit_web_view_execute_editing_command(item->webView, command->c_str());
    }
}

// Marks the menus this file makes. WebKit attaches a menu of its own to the view when a
// key asks for a context menu; that one stays WebKit's to destroy.
constexpr const char* kioskMenuKey = "ombrix-kiosk-menu";

void destroyKioskMenusOf(GtkWidget* widget) {
    // Destroying detaches, which changes the list: take a copy first.
    GList* copy = g_list_copy(gtk_menu_get_for_attach_widget(widget));
    for (GList* entry = copy; entry; entry = entry->next) {
        // Only tagged menus are destroyed; others attached to the widget are left alone.
        if (g_object_get_data(G_OBJECT(entry->data), kioskMenuKey)) gtk_widget_destroy(GTK_WIDGET(entry->data));
    }
    g_list_free(copy);
}

GtkWidget* makeItem(WebKitWebView* webView, const MenuItem& item) {
    if (item.isSeparatorItem()) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_label(item.title().c_str());
    gtk_widget_set_sensitive(widget, item.isEnabled());
    auto target = item.target();
    // Freed by the closure's destroy notify when the handler goes with the widget.
    auto* action = new ItemAction{webView, target, target != nullptr, item.action()};
    g_signal_connect_data(widget, "activate", G_CALLBACK(activateItem), action,
                          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
    return widget;
}

}  // namespace

void popUpContextMenu(WebKitWebView* webView, const Menu& menu, const GdkEvent* trigger) {
    GtkWidget* widget = GTK_WIDGET(webView);
    destroyKioskMenusOf(widget);

    GtkWidget* popup = gtk_menu_new();
    g_object_set_data(G_OBJECT(popup), kioskMenuKey, GINT_TO_POINTER(1));
    for (const auto& item : menu.itemArray()) gtk_menu_shell_append(GTK_MENU_SHELL(popup), makeItem(webView, item));
    gtk_widget_show_all(popup);
    // Attaching lets the next call find this menu through gtk_menu_get_for_attach_widget.
    gtk_menu_attach_to_widget(GTK_MENU(popup), widget, nullptr);
    // Closed menus go once the chosen item has run.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         // The extra reference keeps the shell alive until the posted destroy
                         // runs.
                         const std::shared_ptr<GtkMenuShell> menu(GTK_MENU_SHELL(g_object_ref(shell)), g_object_unref);
                         postToContext(nullptr, [menu] { gtk_widget_destroy(GTK_WIDGET(menu.get())); }, G_PRIORITY_DEFAULT_IDLE);
                     }),
                     nullptr);
    // gtk_get_current_event returns a copy, possibly null, which must be freed.
    GdkEvent* current = trigger ? nullptr : gtk_get_current_event();
    gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger ? trigger : current);
    if (current) gdk_event_free(current);
}

}  // namespace platform::webkit
