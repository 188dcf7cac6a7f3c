/*
 * Declares test doubles for the platform web view interfaces: a backend that makes configurations
 * and views, a configuration that owns its user content controller, and a view whose state (URLs,
 * zoom, reloads, script calls, menus, validation) sits in public fields a test sets or reads. The
 * backend owns one FakeWebViewLog and shares it with everything it makes. makeWebView expects a
 * configuration that came from makeConfiguration. Views hold strong references to their
 * configuration and log, while the backend keeps views only weakly, so the code under test decides
 * how long they live.
 */
#pragma once

#include "platform/core/WebView.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A web view backend without a display: records what the system asks of it, in order,
// and lets a test play the platform's part (navigations, script results, events).
struct FakeWebViewLog {
    // Each entry is a method name, optionally followed by a space and the scheme, handler name or
    // file name it was given; reload, zoom, script and menu calls are not logged here.
    std::vector<std::string> calls;
};

struct FakeScriptCall {
    std::string body;
    std::map<std::string, std::string> arguments;
    // Stored uncalled, so the test decides when the script finishes and with what result.
    platform::Completion<std::optional<platform::Error>> completion;
};

class FakeUserContentController final : public platform::UserContentController {
public:
    explicit FakeUserContentController(std::shared_ptr<FakeWebViewLog> log) : log_(std::move(log)) {}
    void addUserScript(const platform::UserScript& script) override;
    void addScriptMessageHandlerWithReply(platform::ScriptMessageHandler handler, const std::string& name) override;
    void removeScriptMessageHandler(const std::string& name) override;

    std::vector<platform::UserScript> scripts;
    // Keyed by handler name; removeScriptMessageHandler erases the entry, and a name that was
    // never added is ignored by the erase.
    std::map<std::string, platform::ScriptMessageHandler> handlers;

private:
    std::shared_ptr<FakeWebViewLog> log_;
};

class FakeConfiguration final : public platform::WebViewConfiguration {
public:
    // log is copied, not moved, into log_ because the same parameter is then passed on to
    // userContent.
    explicit FakeConfiguration(std::shared_ptr<FakeWebViewLog> log) : log_(log), userContent(log) {}
    void setNonPersistentWebsiteDataStore() override;
    platform::UserContentController& userContentController() override { return userContent; }
    void setURLSchemeHandler(std::shared_ptr<platform::UrlSchemeHandler> handler, const std::string& scheme) override;

    bool nonPersistent = false;
    // Keyed by scheme; a second handler for the same scheme replaces the first.
    std::map<std::string, std::shared_ptr<platform::UrlSchemeHandler>> schemeHandlers;

private:
    std::shared_ptr<FakeWebViewLog> log_;

public:
    // Declared after log_, and members initialize in declaration order, so log_ is set before the
    // controller is built from the same log.
    FakeUserContentController userContent;
};

// A native view that keeps the host alive, as a window would.
class FakeHostedView final : public platform::NativeView {
public:
    // The owner is held as shared_ptr<void>, so any host object stays alive for as long as this
    // view lives.
    explicit FakeHostedView(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}

private:
    std::shared_ptr<void> owner_;
};

class FakeWebView final : public platform::WebView {
public:
    FakeWebView(std::shared_ptr<FakeWebViewLog> log, std::shared_ptr<FakeConfiguration> configuration)
        : log_(std::move(log)), configuration_(std::move(configuration)) {}

    platform::WebViewConfiguration& configuration() override { return *configuration_; }
    void setNavigationDelegate(std::weak_ptr<platform::NavigationDelegate> delegate) override;
    void setEventHandler(std::weak_ptr<platform::WebViewEventHandler> handler) override { eventHandler = std::move(handler); }
    void loadFileURL(const std::filesystem::path& file) override;
    // committed and loading are set only by tests; nothing in the fake changes them.
    std::optional<platform::Url> committedUrl() const override { return committed; }
    std::optional<platform::Url> loadingUrl() const override { return loading; }
    void reload() override;
    void setPageZoom(double zoom) override;
    double pageZoom() const override { return zoom; }
    void callAsyncJavaScript(const std::string& body, const std::map<std::string, std::string>& arguments,
                             platform::Completion<std::optional<platform::Error>> completion) override;
    // Answers at once unless a test holds the answer back.
    void validateActions(std::function<void()> then) override;
    // Reads validated, not performable, so it reflects only the last validation answer that has
    // actually run.
    bool canPerformAction(const std::string& action) const override { return validated.contains(action); }
    void popUpContextMenu(const platform::Menu& menu, const platform::MouseEvent& event) override;
    std::shared_ptr<platform::NativeView> makeHostedView(std::shared_ptr<void> owner) override;

    FakeConfiguration& fakeConfiguration() { return *configuration_; }

    std::weak_ptr<platform::NavigationDelegate> navigationDelegate;
    std::weak_ptr<platform::WebViewEventHandler> eventHandler;
    std::optional<platform::Url> committed;
    std::optional<platform::Url> loading;
    // Starts at 1.0, the unzoomed page; setPageZoom overwrites it and also appends the value to
    // zoomHistory.
    double zoom = 1.0;
    std::vector<double> zoomHistory;
    int reloads = 0;
    std::vector<FakeScriptCall> scriptCalls;
    std::vector<platform::Menu> poppedUpMenus;
    std::set<std::string> performable;  // the actions the focused content can perform
    // Stays empty until a validateActions answer runs, unless a test assigns it directly.
    std::set<std::string> validated;    // what the latest validation found
    bool holdValidation = false;
    // Each entry, once called, copies performable into validated and then runs the view's
    // continuation.
    std::vector<std::function<void()>> heldValidations;

private:
    std::shared_ptr<FakeWebViewLog> log_;
    std::shared_ptr<FakeConfiguration> configuration_;
};

class FakeWebViewBackend final : public platform::WebViewBackend {
public:
    std::shared_ptr<platform::WebViewConfiguration> makeConfiguration() override;
    std::shared_ptr<platform::WebView> makeWebView(std::shared_ptr<platform::WebViewConfiguration> configuration) override;

    std::shared_ptr<FakeWebViewLog> log = std::make_shared<FakeWebViewLog>();
    // Weak references, in creation order; an entry expires once the code under test drops that
    // view.
    std::vector<std::weak_ptr<FakeWebView>> webViews;
    // Runs when a configuration is made (to look at the world at that moment).
    std::function<void()> onMakeConfiguration;

    // Returns null when no view has been made or when the most recent one is gone; it never falls
    // back to an earlier view.
    std::shared_ptr<FakeWebView> lastWebView() const { return webViews.empty() ? nullptr : webViews.back().lock(); }
};
