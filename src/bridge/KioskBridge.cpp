#include "bridge/KioskBridge.h"

#include "platform/core/EventLoop.h"
#include "telemetry/SpanHelpers.h"
#include "telemetry/tracing/AttributeValueLimit.h"


std::shared_ptr<KioskBridge> KioskBridge::create() { return std::shared_ptr<KioskBridge>(new KioskBridge()); }

void KioskBridge::registerQuery(const std::string& name, std::string signature, QueryHandler handler) {
    queryHandlers_.insert_or_assign(name, QueryWrapper{std::move(signature), std::move(handler)});
}

void KioskBridge::registerNotification(const std::string& name, std::string signature, NotificationHandler handler) {
    notificationHandlers_.insert_or_assign(name, NotificationWrapper{std::move(signature), std::move(handler)});
}

void KioskBridge::didReceiveScriptMessage(bool isMainFrame, std::optional<std::string> body, Reply reply,
                                          std::optional<std::string> senderOrigin, bool onItsOwnMainLoopTurn) {
    // Posting one more task would only cost the page a main-loop turn per message.
    if (onItsOwnMainLoopTurn && platform::isMainThread() && queuedMessages_ == 0) {
        runMessage(isMainFrame, body, std::move(reply), senderOrigin);
        return;
    }
    queueMessage(isMainFrame, std::move(body), std::move(reply), std::move(senderOrigin));
}

void KioskBridge::queueMessage(bool isMainFrame, std::optional<std::string> body, Reply reply,
                               std::optional<std::string> senderOrigin) {
    // Each message is a task of its own on the main thread; this call returns at once.
    ++queuedMessages_;
    platform::dispatchMain([self = shared_from_this(), isMainFrame, body = std::move(body), reply = std::move(reply),
                            senderOrigin = std::move(senderOrigin)]() mutable {
        --self->queuedMessages_;
        self->runMessage(isMainFrame, body, std::move(reply), senderOrigin);
    });
}

void KioskBridge::expectHandlers(const std::vector<std::string>& names) {
    expectedHandlers_.insert(names.begin(), names.end());
}

void KioskBridge::settleExpectedHandlers(const std::vector<std::string>& names) {
    for (const auto& name : names) expectedHandlers_.erase(name);
    std::vector<WaitingMessage> waiting;
    std::erase_if(waitingMessages_, [&](WaitingMessage& message) {
        if (expectedHandlers_.contains(message.name)) return false;
        waiting.push_back(std::move(message));
        return true;
    });
    // Each goes down the road again as a task of its own, so that nothing a handler does
    // runs inside the caller's settling.
    for (auto& message : waiting) {
        queueMessage(true, std::move(message.body), std::move(message.reply), std::move(message.senderOrigin));
    }
}

void KioskBridge::runMessage(bool isMainFrame, const std::optional<std::string>& body, Reply reply,
                             const std::optional<std::string>& senderOrigin) {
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
        // Notification handlers run to completion here, so the sender is theirs alone.
        messageSenderOrigin_ = AppAuthSchemeHandler::Origin::init(senderOrigin ? platform::Url::parse(*senderOrigin)
                                                                               : std::nullopt);
        wrapper(arguments);
        messageSenderOrigin_.reset();
        endSpan(span);
        return reply(std::nullopt);
    }
    // Only main-frame messages get here; the message is taken again as it came.
    if (expectedHandlers_.contains(name)) {
        waitingMessages_.push_back(WaitingMessage{name, *body, std::move(reply), senderOrigin});
        return;
    }
    reply(std::nullopt);
}

void KioskBridge::runQuery(const QueryWrapper& stored, const std::string& text, const std::string& name,
                           JsonValue message, Reply reply) {
    const auto& elements = message.asArray();
    const std::span<const JsonValue> arguments(elements.data() + 1, elements.size() - 1);
    // The message may be megabytes: the span is handed only the part of it that it keeps.
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.payload", tracing::attributeText(text)},
                                                {"kiosk.query.type", name},
                                                {"kiosk.query.body_count", static_cast<std::int64_t>(arguments.size())}});
    // Exactly one reply per message: a second one is ignored, and a reply that never
    // came (its last holder let go) is the empty reply, on the main thread.
    auto once = platform::exactlyOnce<std::optional<std::string>>(
        [reply = std::move(reply)](std::optional<std::string> text) {
            platform::runOnMain([reply, text = std::move(text)]() mutable { reply(std::move(text)); });
        },
        [] { return std::optional<std::string>(); });
    // Copied: a later registration under the same name must not pull the handler away
    // from a query that is still waiting for it.
    const QueryWrapper wrapper = stored;
    // The outcomes are taken by rvalue reference, here and in the wrapper: the completion
    // hands its argument on as one, and a parameter by value would be one more move of it.
    wrapper(arguments, [span, once](QueryResult&& result) {
        if (const auto* missing = std::get_if<NoAnswer>(&result)) {
            if (*missing == NoAnswer::ArgumentsDidNotMatch) {
                span->setAttribute("kiosk.query.handler_found", false);
                span->setStatus(tracing::StatusCode::Error, "No handler found for query");
            } else {
                // Every span ends, this one too: the handler gave up without an answer.
                span->setStatus(tracing::StatusCode::Error, "Query handler gave no answer");
            }
            once(std::nullopt);
        } else if (auto encoded = std::get<JsonValue>(result).encode(); !encoded) {
            recordError(span, encoded.error(), "kiosk");
            once(std::nullopt);
        } else {
            span->setAttribute("kiosk.query.response", tracing::attributeText(encoded.value()));
            once(std::move(encoded).value());
        }
        endSpan(span);
    });
}

void KioskBridge::QueryWrapper::operator()(std::span<const JsonValue> arguments, platform::Completion<QueryResult> done) const {
    auto values = matchArguments(signature, arguments);
    if (!values) return done(NoAnswer::ArgumentsDidNotMatch);
    // The handler may finish on a worker thread, answer twice or drop its completion;
    // the one outcome is taken back to the main thread.
    auto outcome = platform::exactlyOnce<QueryResult>(
        [done = std::move(done)](QueryResult result) {
            platform::runOnMain([done, result = std::move(result)]() mutable { done(std::move(result)); });
        },
        [] { return QueryResult(NoAnswer::CompletionDropped); });
    handler(std::move(*values), [outcome](JsonValue&& answer) { outcome(std::move(answer)); });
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
