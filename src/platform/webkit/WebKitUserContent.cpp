#include "platform/webkit/WebKitUserContent.h"

#include "platform/core/EventLoop.h"
#include "platform/webkit/WebKitBridgeScripts.h"

namespace platform::webkit {

struct WebKitUserContent::Registration {
    std::string name;
    ScriptMessageHandler handler;
    gulong signal = 0;
    WebKitUserScript* pageScript = nullptr;
    WebKitUserScript* forwarder = nullptr;
};

namespace {

// WebKit's reply object; let go of on the main thread, wherever the last holder was.
// The answer goes back as text only (nativeReply, WebKitBridgeScripts.h): the reply
// path makes no JavaScript value and holds no script context. WebKit alone makes, keeps
// and ends the context its values live in; a value made in a context of our own would
// be a second JavaScript VM in this process, which WebKit does not support.
struct ReplyTarget {
    explicit ReplyTarget(WebKitScriptMessageReply* reply) : reply(webkit_script_message_reply_ref(reply)) {}
    ~ReplyTarget() { webkit_script_message_reply_unref(reply); }
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;

    void answer(const std::optional<std::string>& text) const {
        webkit_script_message_reply_return_error_message(reply, nativeReply(text).c_str());
    }

    WebKitScriptMessageReply* reply;
};

// Answers one message exactly once: with the reply text, or, if every holder lets go
// without answering, with the empty reply so that the page's promise never hangs.
ScriptMessageReply replyOnce(WebKitScriptMessageReply* reply) {
    std::shared_ptr<ReplyTarget> target(new ReplyTarget(reply),
                                        [](ReplyTarget* held) { runOnMain([held] { delete held; }); });
    return exactlyOnce<std::optional<std::string>>(
        [target](std::optional<std::string> text) {
            runOnMain([target, text = std::move(text)] { target->answer(text); });
        },
        [] { return std::optional<std::string>(); });
}

std::optional<std::string> stringBody(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string body(data ? data : "", size);
    g_bytes_unref(bytes);
    return body;
}

gboolean receiveMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    const auto* registration = static_cast<const WebKitUserContent::Registration*>(data);
    // Only the top frame's forwarder can post here: one string with its document's
    // origin and the page's body.
    const auto posted = stringBody(value);
    auto forwarded = posted ? readForwardedMessage(*posted) : ForwardedMessage{};
    // WebKit emits the signal from its own main-loop event for the message.
    ScriptMessage message{registration->name, /*isMainFrame=*/true, std::move(forwarded.body),
                          std::move(forwarded.senderOrigin), /*onItsOwnMainLoopTurn=*/true};
    // A copy: the handler may be removed while this message is still being answered.
    ScriptMessageHandler handler = registration->handler;
    handler(message, replyOnce(reply));
    return TRUE;
}

WebKitUserScript* makeScript(const std::string& source, WebKitUserContentInjectedFrames frames,
                             WebKitUserScriptInjectionTime time, const char* world) {
    return world ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr)
                 : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
}

}  // namespace

WebKitUserContent::WebKitUserContent() : manager_(webkit_user_content_manager_new()) {}

WebKitUserContent::~WebKitUserContent() {
    for (const auto& [name, registration] : handlers_) {
        g_signal_handler_disconnect(manager_, registration->signal);
        webkit_user_script_unref(registration->pageScript);
        webkit_user_script_unref(registration->forwarder);
    }
    g_object_unref(manager_);
}

void WebKitUserContent::addUserScript(const UserScript& script) {
    WebKitUserScript* userScript = makeScript(
        script.source, script.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        script.injectionTime == UserScriptInjectionTime::AtDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                                         : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr);
    webkit_user_content_manager_add_script(manager_, userScript);
    webkit_user_script_unref(userScript);
}

void WebKitUserContent::addScriptMessageHandlerWithReply(ScriptMessageHandler handler, const std::string& name) {
    removeScriptMessageHandler(name);
    auto registration = std::make_unique<Registration>();
    registration->name = name;
    registration->handler = std::move(handler);
    const std::string signal = "script-message-with-reply-received::" + name;
    registration->signal = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(receiveMessage), registration.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(), bridgeWorldName);

    registration->pageScript = makeScript(pageMessageHandlerScript(name), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr);
    registration->forwarder = makeScript(isolatedForwarderScript(name), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgeWorldName);
    webkit_user_content_manager_add_script(manager_, registration->pageScript);
    webkit_user_content_manager_add_script(manager_, registration->forwarder);
    handlers_[name] = std::move(registration);
}

void WebKitUserContent::removeScriptMessageHandler(const std::string& name) {
    auto found = handlers_.find(name);
    if (found == handlers_.end()) return;
    auto& registration = *found->second;
    webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, name.c_str(), bridgeWorldName);
    g_signal_handler_disconnect(manager_, registration.signal);
    webkit_user_content_manager_remove_script(manager_, registration.pageScript);
    webkit_user_content_manager_remove_script(manager_, registration.forwarder);
    webkit_user_script_unref(registration.pageScript);
    webkit_user_script_unref(registration.forwarder);
    handlers_.erase(found);
}

}  // namespace platform::webkit
