#include "platform/webkit/WebKitPageWindows.h"

namespace platform::webkit {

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

}  // namespace platform::webkit
