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

bool KioskBridge::mayDeliverAppAuthSecret() const {
    if (!storedAppAuthSecret_ || !appAuthSecretDeliverer_) return false;
    // Once pinned, only a page of the pinned origin gets the secret; before that, any
    // page does, and the deliverer pins its origin.
    return !storedAppAuthOrigin_ || (currentAppAuthOrigin_ && *currentAppAuthOrigin_ == *storedAppAuthOrigin_);
}

void KioskBridge::deliverAppAuthSecretIfPossible() {
    if (!mayDeliverAppAuthSecret()) return;
    platform::dispatchMain([weakBridge = weak_from_this()] {
        auto bridge = weakBridge.lock();
        // A navigation can come between the decision and this task: the rule is checked
        // again, so the secret never reaches a page of another origin than the pinned
        // one. The deliverer pins the origin of the page shown now, not then.
        if (!bridge || !bridge->mayDeliverAppAuthSecret()) return;
        auto deliverer = bridge->appAuthSecretDeliverer_;
        deliverer(*bridge->storedAppAuthSecret_);
    });
}

std::optional<AppAuthSchemeHandler::Context> KioskBridge::appAuthContext() const {
    if (!storedAppAuthSecret_ || !storedAppAuthToken_ || !storedAppAuthOrigin_ || !currentAppAuthOrigin_) {
        return std::nullopt;
    }
    if (!(*currentAppAuthOrigin_ == *storedAppAuthOrigin_)) return std::nullopt;
    return AppAuthSchemeHandler::Context{*storedAppAuthSecret_, *storedAppAuthToken_, *storedAppAuthOrigin_};
}
