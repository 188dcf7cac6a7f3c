#pragma once

#include "bridge/JsonValue.h"
#include "platform/core/Async.h"
#include "platform/core/Url.h"
#include "session/AppAuthSchemeHandler.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

// The native end of the page bridge. The page posts the JSON text of
// [name, arguments...] to the script message handler "kioskBridge"; the bridge finds
// the handler registered under the name, checks the arguments against the handler's
// signature, runs it and replies with compact JSON text or with the empty reply.
// It also carries native events to the page and the session's page credentials.
// Everything here runs on the main thread.
class KioskBridge : public std::enable_shared_from_this<KioskBridge> {
public:
    // A handler value: a string, a number (always a double) or a boolean.
    using Value = std::variant<std::string, double, bool>;
    using Values = std::vector<Value>;

    // A query handler answers through its completion, exactly once, from any thread;
    // it may take its time (the main thread goes on meanwhile). Its context is what the
    // closure captures.
    using QueryHandler = std::function<void(Values values, platform::Completion<JsonValue> answer)>;
    // A notification handler runs to completion on the main thread.
    using NotificationHandler = std::function<void(const Values& values)>;

    // The reply to one page message: the reply text, or nothing for the empty reply.
    using Reply = std::function<void(std::optional<std::string> text)>;

    // Installed by the web view host: deliver one event, or hand the secret to the page.
    // Both return at once; the page receives later.
    using Notifier = std::function<void(const std::string& type, const JsonValue& payload)>;
    using SecretDeliverer = std::function<void(const std::string& secret)>;

    static std::shared_ptr<KioskBridge> create();

    // The message road. Called on the main thread for every page message; runs the
    // message in a task of its own and calls reply exactly once, on the main thread.
    // A message that arrives as a main-loop event of its own already is that task: it
    // runs at once, unless an earlier message still waits for its task, which it never
    // overtakes. A body that is not a string arrives as nothing. The sender is the
    // origin of the document that posted it, as its location.origin writes it, when known.
    void didReceiveScriptMessage(bool isMainFrame, std::optional<std::string> body, Reply reply,
                                 std::optional<std::string> senderOrigin = std::nullopt,
                                 bool onItsOwnMainLoopTurn = false);

    // While a notification handler runs: the http or https origin of the document that
    // sent the notification. Absent otherwise, and for a document without such an origin.
    const std::optional<AppAuthSchemeHandler::Origin>& messageSenderOrigin() const { return messageSenderOrigin_; }

    // A second registration under a name replaces the first. Handlers are never removed.
    void registerQuery(const std::string& name, std::string signature, QueryHandler handler);
    void registerNotification(const std::string& name, std::string signature, NotificationHandler handler);

    // Names whose handlers depend on something still under way (a key being made, a
    // service's first answer). Until they are settled, a message with one of these names
    // and no handler yet waits, holding no thread, instead of getting the empty reply.
    // Settling sends the waiting messages, in their order, down the road again: to the
    // handler registered meanwhile, or, when none was, to the empty reply and no span,
    // as any name without a handler.
    void expectHandlers(const std::vector<std::string>& names);
    void settleExpectedHandlers(const std::vector<std::string>& names);
    bool isExpectingHandler(const std::string& name) const { return expectedHandlers_.contains(name); }

    // The values of the arguments when their signature ("s" string, "n" number,
    // "b" boolean; "!" and stop for anything else) spells exactly the given one.
    static std::optional<Values> matchArguments(std::string_view signature, std::span<const JsonValue> arguments);

    // Native events and page credentials.
    void notifyClient(const std::string& type, const JsonValue& payload);
    // The credentials and the origin of the document that sent them: while nothing is
    // pinned, that origin is pinned (a document without one pins nothing), and the secret
    // goes only to documents of the pinned origin.
    void setAppAuthCredentials(const std::string& secret, const std::string& token,
                               const std::optional<AppAuthSchemeHandler::Origin>& sender);
    void pinAppAuthOrigin(const std::optional<AppAuthSchemeHandler::Origin>& origin);
    void deliverAppAuthSecretIfPossible();
    std::optional<AppAuthSchemeHandler::Context> appAuthContext() const;

    void setNotifier(Notifier notifier) { notifier_ = std::move(notifier); }
    void setAppAuthSecretDeliverer(SecretDeliverer deliverer) { appAuthSecretDeliverer_ = std::move(deliverer); }
    void setCurrentAppAuthOrigin(std::optional<AppAuthSchemeHandler::Origin> origin) {
        currentAppAuthOrigin_ = std::move(origin);
    }
    const std::optional<AppAuthSchemeHandler::Origin>& currentAppAuthOrigin() const { return currentAppAuthOrigin_; }
    const std::optional<AppAuthSchemeHandler::Origin>& pinnedAppAuthOrigin() const { return storedAppAuthOrigin_; }

    bool hasQueryHandler(const std::string& name) const { return queryHandlers_.contains(name); }
    bool hasNotificationHandler(const std::string& name) const { return notificationHandlers_.contains(name); }

private:
    KioskBridge() = default;

    // What a query wrapper yields: the answer, or why there is none.
    enum class NoAnswer { ArgumentsDidNotMatch, CompletionDropped };
    using QueryResult = std::variant<JsonValue, NoAnswer>;

    // What the tables store: the registered signature and the handler.
    struct QueryWrapper {
        std::string signature;
        QueryHandler handler;
        // done runs exactly once, on the main thread.
        void operator()(std::span<const JsonValue> arguments, platform::Completion<QueryResult> done) const;
    };
    struct NotificationWrapper {
        std::string signature;
        NotificationHandler handler;
        void operator()(std::span<const JsonValue> arguments) const;
    };

    // Whether the stored secret may go to the page now shown.
    bool mayDeliverAppAuthSecret() const;

    void runMessage(bool isMainFrame, const std::optional<std::string>& body, Reply reply,
                    const std::optional<std::string>& senderOrigin);
    // Queues the message as a task of its own on the main thread.
    void queueMessage(bool isMainFrame, std::optional<std::string> body, Reply reply,
                      std::optional<std::string> senderOrigin);
    void runQuery(const QueryWrapper& wrapper, const std::string& text, const std::string& name,
                  JsonValue message, Reply reply);

    Notifier notifier_;
    SecretDeliverer appAuthSecretDeliverer_;
    std::optional<std::string> storedAppAuthSecret_;
    std::optional<std::string> storedAppAuthToken_;
    std::optional<AppAuthSchemeHandler::Origin> storedAppAuthOrigin_;
    std::optional<AppAuthSchemeHandler::Origin> currentAppAuthOrigin_;
    std::optional<AppAuthSchemeHandler::Origin> messageSenderOrigin_;
    // Messages whose task is queued and has not run yet (counted from any thread).
    std::atomic<std::size_t> queuedMessages_ = 0;
    std::unordered_map<std::string, NotificationWrapper> notificationHandlers_;
    std::unordered_map<std::string, QueryWrapper> queryHandlers_;
    // Names still expected, and the messages that wait for them, in arrival order.
    struct WaitingMessage {
        std::string name;
        std::string body;
        Reply reply;
        std::optional<std::string> senderOrigin;
    };
    std::unordered_set<std::string> expectedHandlers_;
    std::vector<WaitingMessage> waitingMessages_;
};
