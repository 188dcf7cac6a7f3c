/*
 * Builds the kiosk web view from a configuration with a non-persistent data store, the AppAuth
 * script, a message handler forwarding page messages to the bridge, and a resource-scheme handler.
 * The new view gets the coordinator as navigation delegate, loads the bundled landing page, and
 * the bridge receives callbacks that reach the page only through weak references.
 */
#include "webview/KioskWebView.h"

#include "platform/core/Bundle.h"
#include "webview/FatalStop.h"

namespace {
constexpr const char* messageHandlerName = "kioskBridge";
constexpr const char* resourceScheme = "ombrix-res";
}  // namespace

// The backend is kept as a raw pointer and must outlive this host.
KioskWebView::KioskWebView(std::shared_ptr<KioskBridge> bridge, platform::WebViewBackend& backend,
                           SchemeHandlerFactory makeSchemeHandler)
    : bridge_(std::move(bridge)), backend_(&backend), makeSchemeHandler_(std::move(makeSchemeHandler)) {}

std::shared_ptr<KioskWebView::Coordinator> KioskWebView::makeCoordinator() const {
    return std::make_shared<Coordinator>(bridge_);
}

std::shared_ptr<KioskWKWebView> KioskWebView::makeNSView(const Context& context) const {
    applyTextInputDefaults();

    auto configuration = backend_->makeConfiguration();
    configuration->setNonPersistentWebsiteDataStore();
    configuration->userContentController().addUserScript(appAuthUserScript());
    configuration->userContentController().addScriptMessageHandlerWithReply(
        [bridge = bridge_](const platform::ScriptMessage& message, platform::ScriptMessageReply reply) {
            bridge->didReceiveScriptMessage(message.isMainFrame, message.body, std::move(reply), message.senderOrigin,
                                            message.onItsOwnMainLoopTurn);
        },
        messageHandlerName);
    // The factory receives a provider that holds the bridge, not a copy of its context.
    configuration->setURLSchemeHandler(makeSchemeHandler_(appAuthContextProvider(bridge_)), resourceScheme);

    auto webView = KioskWKWebView::create(*backend_, std::move(configuration));
    // Set before loadFileURL, so the coordinator is in place for the landing page's first
    // navigation.
    webView->webView().setNavigationDelegate(context.coordinator);

    const auto landingPage = platform::Bundle::main()->urlForResource("landing-page", "html");
    // fatalStop never returns, so landingPage is only dereferenced when present.
    if (!landingPage) fatalStop("landing-page.html missing from bundle");
    webView->webView().loadFileURL(*landingPage);

    // Both hold the web view weakly: the bridge never keeps it alive. The deliverer lives
    // in the bridge and holds it weakly too, else the bridge would keep itself alive.
    std::weak_ptr<KioskWKWebView> weakView = webView;
    bridge_->setNotifier([weakView](const std::string& type, const JsonValue& payload) {
        sendNotificationToPage(weakView, type, payload);
    });
    bridge_->setAppAuthSecretDeliverer(
        [weakView, weakBridge = std::weak_ptr<KioskBridge>(bridge_)](const std::string& secret) {
            // Once the bridge is gone the secret is dropped unsent.
            if (auto bridge = weakBridge.lock()) sendAppAuthSecretToPage(weakView, bridge, secret);
        });
    return webView;
}

void KioskWebView::dismantleNSView(KioskWKWebView& webView, Coordinator&) {
    webView.webView().configuration().userContentController().removeScriptMessageHandler(messageHandlerName);
}

KioskWebView::ContextProvider KioskWebView::appAuthContextProvider(std::shared_ptr<KioskBridge> bridge) {
    return [bridge = std::move(bridge)] { return bridge->appAuthContext(); };
}
