#pragma once

#include "bridge/KioskBridge.h"
#include "platform/core/WebView.h"
#include "session/AppAuthSchemeHandler.h"
#include "webview/KioskWKWebView.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The web view host: makes the kiosk web view, locked down and wired to the page bridge,
// and loads the bundle's landing page. Its coordinator refuses back and forward
// navigation and tells the bridge which origin the page now shown has. Main thread only.
class KioskWebView {
public:
    // The web view's navigation delegate.
    class Coordinator final : public platform::NavigationDelegate {
    public:
        explicit Coordinator(std::shared_ptr<KioskBridge> bridge) : bridge_(std::move(bridge)) {}

        void decidePolicyForNavigationAction(platform::WebView& webView, platform::NavigationType type,
                                             platform::Completion<platform::NavigationActionPolicy> decisionHandler) override;
        void didCommitNavigation(platform::WebView& webView) override;
        void didFinishNavigation(platform::WebView& webView) override;

    private:
        std::shared_ptr<KioskBridge> bridge_;
    };

    // What the host hands makeNSView: the coordinator it keeps for this view.
    struct Context {
        std::shared_ptr<Coordinator> coordinator;
    };

    using ContextProvider = std::function<std::optional<AppAuthSchemeHandler::Context>()>;
    // Makes the handler of the "ombrix-res" scheme around a context provider.
    using SchemeHandlerFactory = std::function<std::shared_ptr<platform::UrlSchemeHandler>(ContextProvider)>;

    KioskWebView(std::shared_ptr<KioskBridge> bridge, platform::WebViewBackend& backend,
                 SchemeHandlerFactory makeSchemeHandler);

    const std::shared_ptr<KioskBridge>& bridge() const { return bridge_; }

    std::shared_ptr<Coordinator> makeCoordinator() const;
    // Writes the text-input defaults, builds the locked-down configuration, makes the
    // web view, loads the landing page and installs the notifier and secret deliverer.
    std::shared_ptr<KioskWKWebView> makeNSView(const Context& context) const;
    void updateNSView(KioskWKWebView&, const Context&) const {}
    // The page can no longer post bridge messages; nothing else is undone.
    static void dismantleNSView(KioskWKWebView& webView, Coordinator& coordinator);

    // The thirteen text-substitution and spell-checking defaults, all written false.
    static const std::array<const char*, 13>& textInputDefaultsKeys();
    static void applyTextInputDefaults();
    // The bundle script <name>.js, injected at document start into every frame; a
    // missing or unreadable script stops the program.
    static platform::UserScript loadUserScript(const std::string& resourceName);
    // "AppAuth", loaded once on first use and shared by every configuration.
    static const platform::UserScript& appAuthUserScript();

    // The notifier: dispatches "keltov2:kioskbridgenotification:<type>" on the page's
    // window with the payload's JSON text as detail. Nothing when the view is gone.
    static void sendNotificationToPage(const std::weak_ptr<KioskWKWebView>& webView, const std::string& type,
                                       const JsonValue& payload);
    // The secret deliverer: pins the origin of the committed page, then calls
    // window.top.__ombrixSetAppAuthSecret(secret) if the document that receives the call
    // is still of that origin. Nothing when the view is gone.
    static void sendAppAuthSecretToPage(const std::weak_ptr<KioskWKWebView>& webView,
                                        const std::shared_ptr<KioskBridge>& bridge, const std::string& secret);
    // The delivery script: its arguments are "secret" and "expectedOrigin".
    static const char* const deliverAppAuthSecretScript;
    // What the delivery script compares with the receiving document: its origin as
    // location.origin writes it for http and https pages, else its scheme and a colon
    // (as location.protocol); empty, matching no document, when nothing is committed.
    static std::string documentKey(const std::optional<platform::Url>& page);
    // The scheme handler's context provider: the bridge's context, read at every call.
    static ContextProvider appAuthContextProvider(std::shared_ptr<KioskBridge> bridge);

private:
    std::shared_ptr<KioskBridge> bridge_;
    platform::WebViewBackend* backend_;
    SchemeHandlerFactory makeSchemeHandler_;
};
