#include "bridge/KioskBridge.h"

#include "platform/core/EventLoop.h"
#include "telemetry/SpanHelpers.h"

#include <atomic>

namespace {

// Guarantees the page exactly one reply per message: a second send is ignored, and a
// reply that was never sent (a handler that dropped its completion) becomes the empty
// reply when the last holder lets go.
class OnceReply {
public:
    explicit OnceReply(KioskBridge::Reply reply) : reply_(std::move(reply)) {}
    ~OnceReply() {
        if (!sent_.exchange(true)) {
            platform::runOnMain([reply = std::move(reply_)] { reply(std::nullopt); });
        }
    }
    void send(std::optional<std::string> text) {
        if (!sent_.exchange(true)) reply_(std::move(text));
    }

private:
    KioskBridge::Reply reply_;
    std::atomic<bool> sent_{false};
};

}  // namespace

std::shared_ptr<KioskBridge> KioskBridge::create() { return std::shared_ptr<KioskBridge>(new KioskBridge()); }

void KioskBridge::registerQuery(const std::string& name, std::string signature, QueryHandler handler) {
    queryHandlers_.insert_or_assign(name, QueryWrapper{std::move(signature), std::move(handler)});
}

void KioskBridge::registerNotification(const std::string& name, std::string signature, NotificationHandler handler) {
    notificationHandlers_.insert_or_assign(name, NotificationWrapper{std::move(signature), std::move(handler)});
}

void KioskBridge::didReceiveScriptMessage(bool isMainFrame, std::optional<std::string> body, Reply reply) {
    // Each message is a task of its own on the main thread; this call returns at once.
    platform::dispatchMain([self = shared_from_this(), isMainFrame, body = std::move(body),
                            reply = std::move(reply)]() mutable { self->runMessage(isMainFrame, body, std::move(reply)); });
}

void KioskBridge::runMessage(bool isMainFrame, const std::optional<std::string>& body, Reply reply) {
    // Sub-frames never reach a handler, whatever they post.
    if (!isMainFrame || !body) return reply(std::nullopt);

    JsonValue message = JsonValue::parse(*body);
    if (!message.isArray() || message.asArray().empty()) return reply(std::nullopt);
    const auto& elements = message.asArray();
    if (!elements.front().isString()) return reply(std::nullopt);
    const std::string name = elements.front().asString();
    const std::span<const JsonValue> arguments(elements.data() + 1, elements.size() - 1);

    // A name in both tables is always a query.
    if (auto query = queryHandlers_.find(name); query != queryHandlers_.end()) {
        runQuery(query->second, *body, name, std::move(message), std::move(reply));
        return;
    }
    if (auto notification = notificationHandlers_.find(name); notification != notificationHandlers_.end()) {
        auto span = startSpan("KioskBridge.Notify",
                              {{"kiosk.notification.type", name},
                               {"kiosk.notification.body_count", static_cast<std::int64_t>(arguments.size())},
                               // Notification bodies may carry secrets: only their length is kept.
                               {"kiosk.notification.payload_length", static_cast<std::int64_t>(body->size())}});
        const NotificationWrapper wrapper = notification->second;
        wrapper(arguments);
        endSpan(span);
        return reply(std::nullopt);
    }
    reply(std::nullopt);
}

void KioskBridge::runQuery(const QueryWrapper& stored, const std::string& text, const std::string& name,
                           JsonValue message, Reply reply) {
    const auto& elements = message.asArray();
    const std::span<const JsonValue> arguments(elements.data() + 1, elements.size() - 1);
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.payload", text},
                                                {"kiosk.query.type", name},
                                                {"kiosk.query.body_count", static_cast<std::int64_t>(arguments.size())}});
    auto once = std::make_shared<OnceReply>(std::move(reply));
    // Copied: a later registration under the same name must not pull the handler away
    // from a query that is still waiting for it.
    const QueryWrapper wrapper = stored;
    wrapper(arguments, [span, once](std::optional<JsonValue> answer) {
        if (!answer) {
            span->setAttribute("kiosk.query.handler_found", false);
            span->setStatus(tracing::StatusCode::Error, "No handler found for query");
            once->send(std::nullopt);
        } else if (auto encoded = answer->encode(); !encoded) {
            recordError(span, encoded.error(), "kiosk");
            once->send(std::nullopt);
        } else {
            span->setAttribute("kiosk.query.response", encoded.value());
            once->send(std::move(encoded).value());
        }
        endSpan(span);
    });
}

void KioskBridge::QueryWrapper::operator()(std::span<const JsonValue> arguments,
                                           platform::Completion<std::optional<JsonValue>> done) const {
    auto values = matchArguments(signature, arguments);
    if (!values) return done(std::nullopt);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handler(std::move(*values), [done = std::move(done), answered](JsonValue answer) {
        if (answered->exchange(true)) return;
        // The handler may finish on a worker thread; the answer is taken back to the main thread.
        platform::runOnMain([done, answer = std::move(answer)]() mutable { done(std::move(answer)); });
    });
}

void KioskBridge::NotificationWrapper::operator()(std::span<const JsonValue> arguments) const {
    if (auto values = matchArguments(signature, arguments)) handler(*values);
}

std::optional<KioskBridge::Values> KioskBridge::matchArguments(std::string_view signature,
                                                               std::span<const JsonValue> arguments) {
    std::string built;
    Values values;
    values.reserve(arguments.size());
    for (const auto& argument : arguments) {
        if (argument.isBool()) {
            built.push_back('b');
            values.emplace_back(argument.asBool());
        } else if (argument.isString()) {
            built.push_back('s');
            values.emplace_back(argument.asString());
        } else if (argument.isNumber()) {
            built.push_back('n');
            values.emplace_back(argument.asNumber());
        } else {
            built.push_back('!');
            break;
        }
    }
    if (built != signature) return std::nullopt;
    return values;
}
