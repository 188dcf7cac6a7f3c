#include "bridge/KioskBridge.h"

#include "platform/core/EventLoop.h"

void KioskBridge::setAppAuthCredentials(const std::string& secret, const std::string& token,
                                        const std::optional<AppAuthSchemeHandler::Origin>& sender) {
    // A new session (another token) unpins; the same token again keeps the pin.
    if (!storedAppAuthToken_ || *storedAppAuthToken_ != token) storedAppAuthOrigin_.reset();
    storedAppAuthSecret_ = secret;
    storedAppAuthToken_ = token;
    // The document that asked, not whichever is shown by the time the secret goes out:
    // the page may have navigated on meanwhile.
    pinAppAuthOrigin(sender);
    deliverAppAuthSecretIfPossible();
}

void KioskBridge::pinAppAuthOrigin(const std::optional<AppAuthSchemeHandler::Origin>& origin) {
    // Once pinned, only new credentials of another session unpin. A sender without an
    // http(s) origin (the bundle's landing page) pins nothing.
    if (storedAppAuthOrigin_) return;
    storedAppAuthOrigin_ = origin;
}

bool KioskBridge::mayDeliverAppAuthSecret() const {
    if (!storedAppAuthSecret_ || !appAuthSecretDeliverer_) return false;
    // Only a page of the pinned origin gets the secret; with nothing pinned, none does.
    return storedAppAuthOrigin_ && currentAppAuthOrigin_ && *currentAppAuthOrigin_ == *storedAppAuthOrigin_;
}

void KioskBridge::deliverAppAuthSecretIfPossible() {
    if (!mayDeliverAppAuthSecret()) return;
    platform::dispatchMain([weakBridge = weak_from_this()] {
        auto bridge = weakBridge.lock();
        // A navigation can come between the decision and this task: the rule is checked
        // again, and the deliverer checks the document it finds once more.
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
