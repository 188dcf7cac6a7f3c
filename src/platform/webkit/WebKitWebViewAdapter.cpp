#include "platform/webkit/WebKitWebViewAdapter.h"

#include "platform/webkit/WebKitContextMenu.h"
#include "platform/webkit/WebKitEditingActions.h"
#include "platform/webkit/WebKitHostedView.h"
#include "platform/webkit/WebKitInputEvents.h"
#include "platform/webkit/WebKitPageUrl.h"

#include <libsoup/soup.h>

namespace platform::webkit {

namespace {

NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationType::Other;
}

Error errorFrom(const GError* error) {
    return Error(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
}

bool isAttachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// No windows of the web view's own: script dialogs, printing and file choosers show
// nothing, as in a web view without a UI delegate. A dialog answers its default
// (confirm false, prompt null); leaving a page is never held up.
void openNoWindowsOfItsOwn(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog) -> gboolean {
                         if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                             webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                         }
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request) -> gboolean {
                         webkit_file_chooser_request_cancel(request);
                         return TRUE;
                     }),
                     nullptr);
    // No login dialog either: a request that asks for credentials goes on without them,
    // so the page shows the server's own answer.
    g_signal_connect(view, "authenticate", G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request) -> gboolean {
                         webkit_authentication_request_authenticate(request, nullptr);
                         return TRUE;
                     }),
                     nullptr);
}

// The Mac web view's default: no element full screen. WebKitGTK's would let a page take
// the kiosk window out of full screen when it leaves its own.
void allowNoElementFullScreen(WebKitWebView* view) {
    webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view), FALSE);
}

struct ScriptCall {
    Completion<std::optional<Error>> completion;
};

void scriptCallFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        call->completion(errorFrom(error));
        g_error_free(error);
        return;
    }
    call->completion(std::nullopt);
}

}  // namespace

WebKitWebViewAdapter::WebKitWebViewAdapter(std::shared_ptr<WebKitConfiguration> configuration)
    : configuration_(std::move(configuration)),
      view_(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                            configuration_->webContext(), "user-content-manager",
                                                            configuration_->userContentManager(), nullptr)))) {
    editingActions_ = std::make_unique<EditingActionValidator>(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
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

std::optional<Url> WebKitWebViewAdapter::url() const {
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

void WebKitWebViewAdapter::callAsyncJavaScript(const std::string& body,
                                               const std::map<std::string, std::string>& arguments,
                                               Completion<std::optional<Error>> completion) {
    // A view its window has destroyed shows no page any more: nothing runs, nothing fails.
    if (destroyed_) return completion(std::nullopt);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : arguments) {
        if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            g_variant_builder_clear(&builder);
            completion(Error("WebKitJavascriptError", 0, "argument '" + name + "' is not UTF-8 text"));
            return;
        }
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    }
    // The page content world of the main frame.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   scriptCallFinished, new ScriptCall{std::move(completion)});
}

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

std::shared_ptr<NativeView> WebKitWebViewAdapter::makeHostedView(std::shared_ptr<void> owner) {
    return std::make_shared<WebKitHostedView>(GTK_WIDGET(view_), std::move(owner));
}

gboolean WebKitWebViewAdapter::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // WebKitGTK saves attachments and what it cannot show as downloads; the kiosk
        // shows what it can and refuses the rest.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response) &&
            !isAttachment(webkit_response_policy_decision_get_response(response))) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    auto delegate = self->delegate_.lock();
    if (!delegate) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    g_object_ref(decision);
    delegate->decidePolicyForNavigationAction(
        *self, navigationType(webkit_navigation_action_get_navigation_type(action)),
        [decision](NavigationActionPolicy policy) {
            if (policy == NavigationActionPolicy::Allow) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
        });
    return TRUE;
}

void WebKitWebViewAdapter::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loadFailed_ = false;
    auto delegate = self->delegate_.lock();
    if (!delegate) return;
    if (event == WEBKIT_LOAD_COMMITTED) delegate->didCommitNavigation(*self);
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) delegate->didFinishNavigation(*self);
}

gboolean WebKitWebViewAdapter::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    // WebKit still reports the load as finished; for us it is not. No error page
    // either: the view keeps what it showed, like the platform web view of the Mac.
    static_cast<WebKitWebViewAdapter*>(data)->loadFailed_ = true;
    return TRUE;
}

gboolean WebKitWebViewAdapter::buttonPressed(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    auto handler = self->eventHandler_.lock();
    if (!handler || event->type != GDK_BUTTON_PRESS) return FALSE;
    self->setMenuTrigger(reinterpret_cast<GdkEvent*>(event));
    if (event->button == GDK_BUTTON_SECONDARY) return handler->rightMouseDown(mouseEvent(*event));
    if (event->button == GDK_BUTTON_PRIMARY) return handler->mouseDown(mouseEvent(*event));
    return FALSE;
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
