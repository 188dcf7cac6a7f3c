// What the adapter does when the web process that runs its page ends: WebKitGTK leaves
// the view blank; the page is loaded again, as the Mac's web view does by default.
#include "platform/webkit/WebKitWebViewAdapter.h"

#include "platform/core/Log.h"

#include <string>

namespace platform::webkit {

namespace {

const Logger& recoveryLog() {
    static const auto* log = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "WebView");  // never destroyed: see Log.h
    return *log;
}

}  // namespace

void WebKitWebViewAdapter::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
    auto* self = static_cast<WebKitWebViewAdapter*>(data);
    // Ended on purpose by whoever holds the view: nothing to mend.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->destroyed_) return;
    const std::string how =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    self->loading_ = false;
    if (!self->recovery_.shouldReloadAfterProcessEnd(ContentProcessRecovery::Clock::now())) {
        recoveryLog().error("web content process " + how + "; not reloading after " +
                            std::to_string(self->recovery_.endsInARow()) + " ends in a row");
        return;
    }
    recoveryLog().error("web content process " + how + "; reloading the page");
    webkit_web_view_reload(self->view_);
}

}  // namespace platform::webkit
