// The adapter's navigation callbacks: navigation policy, response policy, and the load
// events that become commits and finishes.
#include "platform/webkit/WebKitWebViewAdapter.h"

#include <libsoup/soup.h>

namespace platform::webkit {

namespace {

// Maps WebKit's navigation type onto the platform's. WEBKIT_NAVIGATION_TYPE_OTHER, and any value
// the switch does not list, falls through to Other.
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

// Counts as an attachment only when the response has HTTP headers with a Content-Disposition of
// "attachment", compared without regard to case. A response with no headers or no disposition is
// not an attachment.
bool isAttachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

}  // namespace

gboolean WebKitWebViewAdapter::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    // Response decisions are settled here at once. Navigation decisions below go to the delegate
    // and may finish later.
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
    // With no delegate, returning FALSE leaves the navigation to WebKit's default decision.
    auto delegate = self->delegate_.lock();
    if (!delegate) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The completion may run after this handler returns, so the decision is kept alive until it
    // has been used or ignored. The completion then releases it.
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
    // A new load clears loadFailed_, or one failure would hide the finish of every later load.
    if (event == WEBKIT_LOAD_STARTED) {
        self->loadFailed_ = false;
        self->loading_ = true;
    }
    // The URI is read at commit, after any redirects, and loading_ ends here. From now on
    // loadingUrl returns nothing and committedUrl names this document.
    if (event == WEBKIT_LOAD_COMMITTED) {
        const gchar* uri = webkit_web_view_get_uri(self->view_);
        self->committedUri_ = uri ? uri : "";
        self->loading_ = false;
    }
    if (event == WEBKIT_LOAD_FINISHED) {
        self->loading_ = false;
        if (!self->loadFailed_) self->recovery_.loadFinished(ContentProcessRecovery::Clock::now());
    }
    // The state above is updated before the delegate is told, so the delegate's callbacks already
    // see the new commit or finish.
    auto delegate = self->delegate_.lock();
    if (!delegate) return;
    if (event == WEBKIT_LOAD_COMMITTED) delegate->didCommitNavigation(*self);
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) delegate->didFinishNavigation(*self);
}

gboolean WebKitWebViewAdapter::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    // WebKit still reports the load as finished; for us it is not. No error page
    // either: the view keeps what it showed, like the platform web view of the Mac.
    static_cast<WebKitWebViewAdapter*>(data)->loadFailed_ = true;
    // Returning TRUE keeps WebKit from showing its error page. The flag makes the finish that
    // follows skip both recovery_ and didFinishNavigation.
    return TRUE;
}

}  // namespace platform::webkit
