#include "webview/KioskWebView.h"

#include "webview/ContentViewLog.h"

#include <cctype>

namespace {
constexpr const char* eventNamePrefix = "keltov2:kioskbridgenotification:";
}  // namespace

// scripts/DeliverAppAuthSecret.js, embedded at build time.
namespace webview::scripts {
extern const char* const deliverAppAuthSecret;
}  // namespace webview::scripts

const char* const KioskWebView::deliverAppAuthSecretScript = webview::scripts::deliverAppAuthSecret;

void KioskWebView::sendNotificationToPage(const std::weak_ptr<KioskWKWebView>& weakView, const std::string& type,
                                          const JsonValue& payload) {
    auto view = weakView.lock();
    if (!view) return;
    // The detail is the JSON text itself, not a parsed value: the page parses it.
    auto detail = payload.encode();
    if (!detail) {
        contentViewLog().error("bridge notify '" + type + "' failed: " + detail.error().localizedDescription());
        return;
    }
    view->webView().callAsyncJavaScript("window.dispatchEvent(new CustomEvent(eventName, { detail: detail }))",
                                        {{"eventName", eventNamePrefix + type}, {"detail", detail.value()}},
                                        [type](std::optional<platform::Error> error) {
                                            if (!error) return;
                                            contentViewLog().error("bridge notify '" + type +
                                                                   "' failed: " + error->localizedDescription());
                                        });
}

std::string KioskWebView::documentKey(const std::optional<platform::Url>& page) {
    if (!page) return {};
    if (const auto origin = AppAuthSchemeHandler::Origin::init(page)) {
        // As the page's location.origin writes it: the default port left out, an IPv6
        // host in brackets.
        const bool defaultPort = origin->port && ((origin->scheme == "https" && *origin->port == 443) ||
                                                  (origin->scheme == "http" && *origin->port == 80));
        const std::string host = origin->host.find(':') != std::string::npos ? "[" + origin->host + "]" : origin->host;
        return origin->scheme + "://" + host +
               (origin->port && !defaultPort ? ":" + std::to_string(*origin->port) : std::string());
    }
    std::string scheme = page->scheme();
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme + ":";
}

void KioskWebView::sendAppAuthSecretToPage(const std::weak_ptr<KioskWKWebView>& weakView,
                                           const std::shared_ptr<KioskBridge>& bridge, const std::string& secret) {
    auto view = weakView.lock();
    if (!view) return;
    // Only while the document shown (never a load still in flight) has the pinned origin,
    // the origin of the page that sent the credentials.
    const auto page = view->webView().committedUrl();
    const auto pinned = bridge->pinnedAppAuthOrigin();
    if (!pinned || AppAuthSchemeHandler::Origin::init(page) != pinned) return;
    // The script runs in whatever document the page holds by the time it arrives: it
    // hands over the secret only in a document of the origin just checked.
    view->webView().callAsyncJavaScript(deliverAppAuthSecretScript, {{"secret", secret}, {"expectedOrigin", documentKey(page)}},
                                        [](std::optional<platform::Error> error) {
                                            // The secret itself is never logged.
                                            if (error) {
                                                contentViewLog().error("appAuthSecret deliver failed: " +
                                                                       error->localizedDescription());
                                            }
                                        });
}
