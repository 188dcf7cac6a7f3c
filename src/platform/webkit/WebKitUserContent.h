#pragma once

#include "platform/core/WebViewConfiguration.h"

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

namespace platform::webkit {

// The user content controller over a WebKitUserContentManager. Script message handlers
// live in an isolated world with a top-frame forwarder (WebKitBridgeScripts.h), so the
// page sees them in its own world while sub-frames never reach them.
class WebKitUserContent final : public UserContentController {
public:
    WebKitUserContent();
    ~WebKitUserContent() override;
    WebKitUserContent(const WebKitUserContent&) = delete;
    WebKitUserContent& operator=(const WebKitUserContent&) = delete;

    void addUserScript(const UserScript& script) override;
    void addScriptMessageHandlerWithReply(ScriptMessageHandler handler, const std::string& name) override;
    void removeScriptMessageHandler(const std::string& name) override;

    WebKitUserContentManager* manager() const { return manager_; }

    struct Registration;

private:
    WebKitUserContentManager* manager_;
    std::map<std::string, std::unique_ptr<Registration>> handlers_;
};

}  // namespace platform::webkit
