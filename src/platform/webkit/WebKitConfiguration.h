#pragma once

#include "platform/core/WebViewConfiguration.h"
#include "platform/webkit/WebKitUserContent.h"

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

namespace platform::webkit {

// A web view configuration: becomes a WebKitWebContext (with its website data manager,
// scheme handlers and spell checking; downloads are cancelled) and a
// WebKitUserContentManager when the web view is made.
class WebKitConfiguration final : public WebViewConfiguration {
public:
    WebKitConfiguration() = default;
    ~WebKitConfiguration() override;
    WebKitConfiguration(const WebKitConfiguration&) = delete;
    WebKitConfiguration& operator=(const WebKitConfiguration&) = delete;

    void setNonPersistentWebsiteDataStore() override { nonPersistent_ = true; }
    UserContentController& userContentController() override { return userContent_; }
    void setURLSchemeHandler(std::shared_ptr<UrlSchemeHandler> handler, const std::string& scheme) override;

    // The web context of this configuration, made on first use. Spell checking is on
    // only when the user defaults ask for it ("WebContinuousSpellCheckingEnabled").
    WebKitWebContext* webContext();
    WebKitUserContentManager* userContentManager() const { return userContent_.manager(); }

private:
    bool nonPersistent_ = false;
    WebKitUserContent userContent_;
    std::map<std::string, std::shared_ptr<UrlSchemeHandler>> schemeHandlers_;
    WebKitWebContext* context_ = nullptr;
};

}  // namespace platform::webkit
