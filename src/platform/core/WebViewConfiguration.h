#pragma once

#include "platform/core/UrlSchemeTask.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class UserScriptInjectionTime { AtDocumentStart, AtDocumentEnd };

// A script the web view runs in the page content world of every new document.
struct UserScript {
    std::string source;
    UserScriptInjectionTime injectionTime = UserScriptInjectionTime::AtDocumentStart;
    bool forMainFrameOnly = false;
};

// One message the page posted to a named script message handler. The body is present
// only when the page posted a string. The sender's origin is that of the document that
// posted it, as its location.origin writes it, taken where page scripts cannot reach.
// A message that reaches the handler as a main-loop event of its own, with none of the
// program's own work under way on the main thread, says so: it may be handled at once.
struct ScriptMessage {
    std::string name;
    bool isMainFrame = false;
    std::optional<std::string> body;
    std::optional<std::string> senderOrigin;
    bool onItsOwnMainLoopTurn = false;
};

// The reply to a message: its text, or nothing for the empty reply (the page's promise
// then resolves without a value). The text is UTF-8 without NUL, as JsonValue writes it.
// Called exactly once, on the main thread.
using ScriptMessageReply = std::function<void(std::optional<std::string> text)>;
using ScriptMessageHandler = std::function<void(const ScriptMessage& message, ScriptMessageReply reply)>;

// The user scripts and message handlers of a web view configuration. The page reaches
// a handler as window.webkit.messageHandlers.<name>.postMessage(body), which returns a
// promise of the reply. Main thread only.
class UserContentController {
public:
    virtual ~UserContentController() = default;
    virtual void addUserScript(const UserScript& script) = 0;
    // In the page content world. A second handler under the same name replaces the first.
    virtual void addScriptMessageHandlerWithReply(ScriptMessageHandler handler, const std::string& name) = 0;
    // The page can no longer post to the name; messages already received still get their reply.
    virtual void removeScriptMessageHandler(const std::string& name) = 0;
};

// What a web view is made with. Set it up fully before making the web view.
class WebViewConfiguration {
public:
    virtual ~WebViewConfiguration() = default;
    // Cookies, caches and web storage live in memory only and start empty.
    virtual void setNonPersistentWebsiteDataStore() = 0;
    virtual UserContentController& userContentController() = 0;
    // The handler serves every request of the scheme; the configuration holds it.
    virtual void setURLSchemeHandler(std::shared_ptr<UrlSchemeHandler> handler, const std::string& scheme) = 0;
};

}  // namespace platform
