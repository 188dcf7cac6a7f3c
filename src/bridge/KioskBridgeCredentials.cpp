#include "bridge/KioskBridge.h"

#include "platform/core/EventLoop.h"

void KioskBridge::setAppAuthCredentials(const std::string& secret, const std::string& token) {
    // A new session (another token) unpins; the same token again keeps the pin.
    if (!storedAppAuthToken_ || *storedAppAuthToken_ != token) storedAppAuthOrigin_.reset();
    storedAppAuthSecret_ = secret;
    storedAppAuthToken_ = token;
    deliverAppAuthSecretIfPossible();
}

void KioskBridge::pinAppAuthOrigin(const std::optional<platform::Url>& pageUrl) {
    if (storedAppAuthOrigin_) return;
    auto origin = AppAuthSchemeHandler::Origin::init(pageUrl);
    // A page without an http(s) origin (the bundle's landing page) pins nothing and
    // clears the current origin; the next delivery tries again.
    storedAppAuthOrigin_ = origin;
    currentAppAuthOrigin_ = origin;
}

void KioskBridge::deliverAppAuthSecretIfPossible() {
    if (!storedAppAuthSecret_ || !appAuthSecretDeliverer_) return;
    if (storedAppAuthOrigin_ && (!currentAppAuthOrigin_ || !(*currentAppAuthOrigin_ == *storedAppAuthOrigin_))) return;
    // The deliverer pins the origin of the page shown when it runs, not of the page
    // shown now: a navigation can come in between.
    platform::dispatchMain([deliverer = appAuthSecretDeliverer_, secret = *storedAppAuthSecret_] { deliverer(secret); });
}

std::optional<AppAuthSchemeHandler::Context> KioskBridge::appAuthContext() const {
    if (!storedAppAuthSecret_ || !storedAppAuthToken_ || !storedAppAuthOrigin_ || !currentAppAuthOrigin_) {
        return std::nullopt;
    }
    if (!(*currentAppAuthOrigin_ == *storedAppAuthOrigin_)) return std::nullopt;
    return AppAuthSchemeHandler::Context{*storedAppAuthSecret_, *storedAppAuthToken_, *storedAppAuthOrigin_};
}
