/*
 * Implements the fakes declared in FakeWebView.h. Each logging method appends a line to the shared
 * FakeWebViewLog and stores its argument in a public field a test can inspect; the other methods
 * only update fields. The backend hands one log to every configuration it makes, each
 * configuration passes it to its user content controller, and makeWebView passes it to each view.
 * The log therefore holds one interleaved order of calls across all of them. Script calls and held
 * validations keep their callbacks, so a test can answer them later.
 */
#include "FakeWebView.h"

void FakeUserContentController::addUserScript(const platform::UserScript& script) {
    log_->calls.push_back("addUserScript");
    scripts.push_back(script);
}

void FakeUserContentController::addScriptMessageHandlerWithReply(platform::ScriptMessageHandler handler,
                                                                 const std::string& name) {
    log_->calls.push_back("addScriptMessageHandlerWithReply " + name);
    // Keyed by name, so adding a second handler under the same name replaces the first one without
    // any error.
    handlers[name] = std::move(handler);
}

void FakeUserContentController::removeScriptMessageHandler(const std::string& name) {
    log_->calls.push_back("removeScriptMessageHandler " + name);
    handlers.erase(name);
}

void FakeConfiguration::setNonPersistentWebsiteDataStore() {
    log_->calls.push_back("setNonPersistentWebsiteDataStore");
    nonPersistent = true;
}

void FakeConfiguration::setURLSchemeHandler(std::shared_ptr<platform::UrlSchemeHandler> handler,
                                            const std::string& scheme) {
    log_->calls.push_back("setURLSchemeHandler " + scheme);
    schemeHandlers[scheme] = std::move(handler);
}

void FakeWebView::setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) {
    log_->calls.push_back("setNavigationDelegate");
    navigationDelegate = std::move(delegate);
}

void FakeWebView::loadFileURL(const std::filesystem::path& file) {
    // Only the file name is logged, so expected log lines do not depend on the directory the file
    // sits in; loadFileURL does not set loading or committed.
    log_->calls.push_back("loadFileURL " + file.filename().string());
}

void FakeWebView::reload() { ++reloads; }

void FakeWebView::setPageZoom(double value) {
    zoom = value;
    zoomHistory.push_back(value);
}

void FakeWebView::callAsyncJavaScript(const std::string& body, const std::map<std::string, std::string>& arguments,
                                      platform::Completion<std::optional<platform::Error>> completion) {
    scriptCalls.push_back(FakeScriptCall{body, arguments, std::move(completion)});
}

void FakeWebView::validateActions(std::function<void()> then) {
    // The answer reads performable when it runs, not when validateActions was called, so a held
    // answer sees whatever performable holds when the test releases it.
    auto answer = [this, then = std::move(then)] {
        validated = performable;
        then();
    };
    // With holdValidation set, then is not called until the test invokes the stored answer; the
    // answer captures this, so the view must outlive heldValidations.
    if (holdValidation) heldValidations.push_back(std::move(answer));
    else answer();
}

void FakeWebView::popUpContextMenu(const platform::Menu& menu, const platform::MouseEvent&) {
    poppedUpMenus.push_back(menu);
}

std::shared_ptr<platform::NativeView> FakeWebView::makeHostedView(std::shared_ptr<void> owner) {
    return std::make_shared<FakeHostedView>(std::move(owner));
}

std::shared_ptr<platform::WebViewConfiguration> FakeWebViewBackend::makeConfiguration() {
    // The hook runs before the call is logged and before the configuration exists, so it sees the
    // state just before creation.
    if (onMakeConfiguration) onMakeConfiguration();
    log->calls.push_back("makeConfiguration");
    return std::make_shared<FakeConfiguration>(log);
}

std::shared_ptr<platform::WebView> FakeWebViewBackend::makeWebView(
    std::shared_ptr<platform::WebViewConfiguration> configuration) {
    log->calls.push_back("makeWebView");
    // The configuration must be one made by makeConfiguration; static_pointer_cast does no runtime
    // check of its type.
    auto view = std::make_shared<FakeWebView>(log, std::static_pointer_cast<FakeConfiguration>(std::move(configuration)));
    // Only a weak_ptr is kept, so the backend never keeps a view alive by itself.
    webViews.push_back(view);
    return view;
}
