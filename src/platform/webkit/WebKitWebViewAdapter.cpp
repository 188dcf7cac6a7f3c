#include "platform/webkit/WebKitWebViewAdapter.h"

#include "platform/webkit/WebKitEditingActions.h"
#include "platform/webkit/WebKitHostedView.h"
#include "platform/webkit/WebKitPageUrl.h"
#include "platform/webkit/WebKitPageWindows.h"

// The adapter is split by concern: this file makes the view and answers for what it
// shows; WebKitWebViewNavigation.cpp decides navigations and responses;
// WebKitWebViewEvents.cpp routes keys and buttons and shows the context menu;
// WebKitWebViewScriptCalls.cpp runs scripts; WebKitWebViewRecovery.cpp loads the page
// again after its web process ended; WebKitPageWindows.cpp keeps the page from opening
// windows of its own.
namespace platform::webkit {

WebKitWebViewAdapter::WebKitWebViewAdapter(std::shared_ptr<WebKitConfiguration> configuration)
    : configuration_(std::move(configuration)),
      view_(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                            configuration_->webContext(), "user-content-manager",
                                                            configuration_->userContentManager(), nullptr)))) {
    editingActions_ = std::make_unique<EditingActionValidator>(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(buttonPressed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(contextMenu), this);
    g_signal_connect(view_, "hierarchy-changed", G_CALLBACK(hierarchyChanged), this);
    openNoWindowsOfItsOwn(view_);
    allowNoElementFullScreen(view_);
    g_signal_connect_swapped(view_, "destroy", G_CALLBACK(+[](gpointer self) {
                                 static_cast<WebKitWebViewAdapter*>(self)->destroyed_ = true;
                             }),
                             this);
    followToplevel();
}

WebKitWebViewAdapter::~WebKitWebViewAdapter() {
    if (toplevel_) {
        g_signal_handler_disconnect(toplevel_, toplevelKeySignal_);
        g_object_remove_weak_pointer(G_OBJECT(toplevel_), reinterpret_cast<gpointer*>(&toplevel_));
    }
    g_signal_handlers_disconnect_by_data(view_, this);
    if (menuTrigger_) gdk_event_free(menuTrigger_);
    g_object_unref(view_);
}

void WebKitWebViewAdapter::loadFileURL(const std::filesystem::path& file) {
    if (destroyed_) return;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return;
    // A local file: no cache policy or time-out applies.
    webkit_web_view_load_uri(view_, uri);
    g_free(uri);
}

std::optional<Url> WebKitWebViewAdapter::committedUrl() const {
    // WebKit's "uri" follows the load in flight and its redirects; the document shown
    // is the one of the latest commit. Same-document changes (history.pushState, a new
    // fragment) keep the origin and need no tracking.
    if (committedUri_.empty()) return std::nullopt;
    return parsePageUrl(committedUri_);
}

std::optional<Url> WebKitWebViewAdapter::loadingUrl() const {
    if (!loading_) return std::nullopt;
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return std::nullopt;
    return parsePageUrl(uri);
}

void WebKitWebViewAdapter::reload() {
    if (!destroyed_) webkit_web_view_reload(view_);
}

void WebKitWebViewAdapter::setPageZoom(double zoom) {
    if (!destroyed_) webkit_web_view_set_zoom_level(view_, zoom);
}

double WebKitWebViewAdapter::pageZoom() const { return webkit_web_view_get_zoom_level(view_); }

std::shared_ptr<NativeView> WebKitWebViewAdapter::makeHostedView(std::shared_ptr<void> owner) {
    return std::make_shared<WebKitHostedView>(GTK_WIDGET(view_), std::move(owner));
}

}  // namespace platform::webkit
