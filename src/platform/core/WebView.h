#pragma once

#include "platform/core/Application.h"
#include "platform/core/Async.h"
#include "platform/core/Error.h"
#include "platform/core/InputEvents.h"
#include "platform/core/Menu.h"
#include "platform/core/Url.h"
#include "platform/core/WebViewConfiguration.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class WebView;

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };
enum class NavigationActionPolicy { Cancel, Allow };

// Told about the web view's navigations, on the main thread.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    // Call the decision handler exactly once.
    virtual void decidePolicyForNavigationAction(WebView& webView, NavigationType type,
                                                 Completion<NavigationActionPolicy> decisionHandler) = 0;
    virtual void didCommitNavigation(WebView& webView) = 0;
    // Only for navigations that did not fail.
    virtual void didFinishNavigation(WebView& webView) = 0;
};

// The event methods a web view class of its own may take over. Each answers whether it
// handled the event; an event it leaves goes to the platform web view unchanged.
class WebViewEventHandler {
public:
    virtual ~WebViewEventHandler() = default;
    // Every key press of the window the web view is in, before anything else sees it.
    virtual bool performKeyEquivalent(const KeyEvent& event) = 0;
    // A secondary-button press on the web view.
    virtual bool rightMouseDown(const MouseEvent& event) = 0;
    // A primary-button press on the web view.
    virtual bool mouseDown(const MouseEvent& event) = 0;
    // The menu to show wherever the platform asks the web view for its context menu
    // (the platform validates actions first).
    virtual Menu menuForEvent(const MouseEvent& event) = 0;
};

// The platform web view. Main thread only.
class WebView {
public:
    virtual ~WebView() = default;

    virtual WebViewConfiguration& configuration() = 0;
    // Both are held weakly.
    virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
    virtual void setEventHandler(std::weak_ptr<WebViewEventHandler> handler) = 0;

    virtual void loadFileURL(const std::filesystem::path& file) = 0;
    // The URL of the document the view holds now: that of the latest committed load
    // (a redirect or a load still in flight does not change it). Origin-bound work is
    // tied to this one. Absent before the first commit.
    virtual std::optional<Url> committedUrl() const = 0;
    // The URL a load in flight is now fetching (after its redirects so far); absent
    // when no load is in flight.
    virtual std::optional<Url> loadingUrl() const = 0;
    virtual void reload() = 0;
    virtual void setPageZoom(double zoom) = 0;
    virtual double pageZoom() const = 0;

    // Runs body as the body of an async function in the main frame and the page content
    // world, with the string arguments bound to their names. The completion gets the
    // error when the script throws or cannot run, nothing otherwise.
    virtual void callAsyncJavaScript(const std::string& body, const std::map<std::string, std::string>& arguments,
                                     Completion<std::optional<Error>> completion) = 0;

    // Asks the focused content what it can perform now, then runs then (on the main
    // thread, possibly later: the platform may answer asynchronously).
    virtual void validateActions(std::function<void()> then) = 0;
    // Whether the focused content can perform a menu action sent to the first responder
    // ("undo:", "copy:", "selectAll:", ...), as of the latest validateActions.
    virtual bool canPerformAction(const std::string& action) const = 0;
    // Shows the menu at the pointer of the event that asked for it; choosing an item
    // sends its action to its target, or to the focused content when it has none.
    virtual void popUpContextMenu(const Menu& menu, const MouseEvent& event) = 0;

    // The view to put into a window. It keeps owner alive as long as the window holds
    // it; owner is what the system built around this web view.
    virtual std::shared_ptr<NativeView> makeHostedView(std::shared_ptr<void> owner) = 0;
};

// Makes configurations and web views. Main thread only.
class WebViewBackend {
public:
    virtual ~WebViewBackend() = default;
    virtual std::shared_ptr<WebViewConfiguration> makeConfiguration() = 0;
    virtual std::shared_ptr<WebView> makeWebView(std::shared_ptr<WebViewConfiguration> configuration) = 0;
};

// The platform's web view backend (WebKitGTK on Linux, defined by that backend).
WebViewBackend& webViewBackend();

}  // namespace platform
