#pragma once

#include "platform/core/ContentProcessRecovery.h"
#include "platform/core/WebView.h"
#include "platform/webkit/WebKitConfiguration.h"
#include "platform/webkit/WebKitEditingActions.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>
#include <string>

namespace platform::webkit {

// The platform web view over a WebKitWebView. Navigation callbacks come from
// "decide-policy" and "load-changed" (a load that failed gets no finish and no error
// page); key presses are taken from the window the view is in, before GTK hands them to
// the focused widget; button presses and WebKit's "context-menu" go to the event handler.
// What WebKitGTK cannot show is refused rather than saved as a download; script dialogs,
// printing, file choosers and requests for credentials open no window, and pages get no
// element full screen. When the page's web process ends unasked, the page is loaded again,
// within a small limit on ends in a row ("web-process-terminated" does nothing by
// default). Once its window has destroyed the widget, the view does nothing.
class WebKitWebViewAdapter final : public WebView {
public:
    explicit WebKitWebViewAdapter(std::shared_ptr<WebKitConfiguration> configuration);
    ~WebKitWebViewAdapter() override;
    WebKitWebViewAdapter(const WebKitWebViewAdapter&) = delete;
    WebKitWebViewAdapter& operator=(const WebKitWebViewAdapter&) = delete;

    WebViewConfiguration& configuration() override { return *configuration_; }
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override { delegate_ = std::move(delegate); }
    void setEventHandler(std::weak_ptr<WebViewEventHandler> handler) override { eventHandler_ = std::move(handler); }

    void loadFileURL(const std::filesystem::path& file) override;
    std::optional<Url> committedUrl() const override;
    std::optional<Url> loadingUrl() const override;
    void reload() override;
    void setPageZoom(double zoom) override;
    double pageZoom() const override;
    void callAsyncJavaScript(const std::string& body, const std::map<std::string, std::string>& arguments,
                             Completion<std::optional<Error>> completion) override;
    void validateActions(std::function<void()> then) override;
    bool canPerformAction(const std::string& action) const override;
    void popUpContextMenu(const Menu& menu, const MouseEvent& event) override;
    std::shared_ptr<NativeView> makeHostedView(std::shared_ptr<void> owner) override;

    WebKitWebView* webKitWebView() const { return view_; }

private:
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static gboolean buttonPressed(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static gboolean keyPressed(GtkWidget*, GdkEventKey*, gpointer);
    static void hierarchyChanged(GtkWidget*, GtkWidget*, gpointer);
    void followToplevel();

    std::shared_ptr<WebKitConfiguration> configuration_;
    WebKitWebView* view_;
    std::unique_ptr<EditingActionValidator> editingActions_;
    std::weak_ptr<NavigationDelegate> delegate_;
    std::weak_ptr<WebViewEventHandler> eventHandler_;
    GtkWidget* toplevel_ = nullptr;
    gulong toplevelKeySignal_ = 0;
    // The buttons whose latest single press the event handler took.
    std::set<guint> takenButtons_;
    bool loadFailed_ = false;
    ContentProcessRecovery recovery_;
    // The URI of the latest committed load, and whether a load is in flight.
    std::string committedUri_;
    bool loading_ = false;
    bool destroyed_ = false;
    // The event that last asked for a context menu; the menu shows after validation.
    GdkEvent* menuTrigger_ = nullptr;
    void setMenuTrigger(const GdkEvent* event);
};

}  // namespace platform::webkit
