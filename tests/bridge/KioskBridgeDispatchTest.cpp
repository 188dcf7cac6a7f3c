/*
 * Checks how the kiosk bridge handles a page's script messages: a JSON array whose first element
 * names a query or notification and whose remaining elements must match the argument signature
 * registered for that name. The fixture posts messages with a reply callback that records every
 * call, then drains the manual main loop. The checks cover the single reply each message gets, the
 * trace spans recorded for queries and notifications, and argument matching. Later tests cover
 * ordering under slow, worker-thread, faulty and immediately run handlers, and messages held for
 * handlers that are still expected.
 */
#include "bridge/KioskBridge.h"

#include "platform/core/WorkerPool.h"
#include "support/TestEnvironment.h"
#include "telemetry/tracing/AttributeValueLimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace {

using tracing::findAttribute;

// calls counts reply invocations, which should be exactly one per message. text keeps the last
// reply, with nullopt meaning the empty reply.
struct ReplyRecord {
    int calls = 0;
    std::optional<std::string> text;
};

class KioskBridgeDispatchTest : public testing::Test {
protected:
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();

    // Hands a message to the bridge without running the loop. The record is shared with the reply
    // lambda, which the bridge may still hold after this returns. The lambda also checks that
    // every reply arrives on the main thread.
    std::shared_ptr<ReplyRecord> post(std::optional<std::string> body, bool mainFrame = true,
                                      bool onItsOwnMainLoopTurn = false) {
        auto record = std::make_shared<ReplyRecord>();
        bridge->didReceiveScriptMessage(
            mainFrame, std::move(body),
            [record](std::optional<std::string> text) {
                EXPECT_TRUE(platform::isMainThread());
                ++record->calls;
                record->text = std::move(text);
            },
            std::nullopt, onItsOwnMainLoopTurn);
        return record;
    }

    // Posts a message and drains the main loop, so every reply that needs no other thread has
    // arrived.
    std::shared_ptr<ReplyRecord> send(std::optional<std::string> body, bool mainFrame = true) {
        auto record = post(std::move(body), mainFrame);
        mainLoop.loop().runUntilIdle();
        return record;
    }
};

TEST_F(KioskBridgeDispatchTest, MalformedMessagesGetTheEmptyReplyAndLeaveNoTrace) {
    int calls = 0;
    // The counter is shared by both handlers, so any handler run by any malformed case makes the
    // final check fail.
    bridge->registerQuery("getAppInfo", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        ++calls;
        answer(JsonValue("info"));
    });
    bridge->registerNotification("Ping", "", [&](const KioskBridge::Values&) { ++calls; });

    struct Case {
        const char* what;
        std::optional<std::string> body;
        bool mainFrame;
    };
    // "getappinfo" differs from the registered name only in letter case, so the cases expect name
    // lookup to be case-sensitive. The deep-nesting case puts 200000 brackets of each kind in the
    // message.
    const Case cases[] = {
        {"sub-frame with a valid query", R"(["getAppInfo"])", false},
        {"sub-frame with a valid notification", R"(["Ping"])", false},
        {"body that is not a string", std::nullopt, true},
        {"text that is not JSON", "getAppInfo", true},
        {"empty text", "", true},
        {"JSON null", "null", true},
        {"JSON object", R"({"name":"getAppInfo"})", true},
        {"empty array", "[]", true},
        {"name that is a number", R"([42])", true},
        {"name that is null", R"([null,"x"])", true},
        {"name that is an array", R"([["getAppInfo"]])", true},
        {"name without a handler", R"(["getappinfo"])", true},
        {"truncated text", R"(["getAppInfo")", true},
        {"invalid UTF-8", "[\"getAppInfo\xFF\"]", true},
        {"very deep nesting", std::string(200000, '[') + std::string(200000, ']'), true},
    };
    for (const auto& c : cases) {
        auto reply = send(c.body, c.mainFrame);
        EXPECT_EQ(reply->calls, 1) << c.what;
        EXPECT_EQ(reply->text, std::nullopt) << c.what;
    }
    EXPECT_EQ(calls, 0);
    // Malformed messages, sub-frame ones included, leave no span at all, unlike a known query
    // whose arguments fail to match.
    EXPECT_TRUE(tracing.processor().spans().empty());
}

TEST_F(KioskBridgeDispatchTest, QueryRepliesWithTheEncodedAnswerAndRecordsItsSpan) {
    bridge->registerQuery("getPath", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue::array({std::get<std::string>(values[0]) + "/x", 100.0, 0.5}));
    });
    const std::string message = R"(["getPath","a"])";
    auto reply = send(message);
    ASSERT_EQ(reply->calls, 1);
    // The answer is sent back as encoded JSON text: the slash is escaped as \/ and 100.0 is
    // written as 100.
    EXPECT_EQ(reply->text, R"(["a\/x",100,0.5])");

    auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_EQ(spans.size(), 1u);
    const auto& span = spans[0];
    EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.payload")->asString(), message);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.type")->asString(), "getPath");
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.body_count")->asInt(), 1);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.response")->asString(), R"(["a\/x",100,0.5])");
    // On success the handler_found attribute is absent; it is only set, to false, when dispatch
    // fails.
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.handler_found"), nullptr);
}

// The page may send, and a handler answer, megabytes: the reply carries all of it, the
// span only the first few KiB, cut between characters.
TEST_F(KioskBridgeDispatchTest, AHugeQueryIsRepliedWholeButItsSpanKeepsOnlyTheStartOfTheTexts) {
    bridge->registerQuery("echo", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    // A million letters with a diaeresis: escaped in the message, two bytes each in the reply.
    constexpr std::size_t letters = 1024 * 1024;
    std::string argument;
    // Each escape is six bytes in the message and decodes to one letter of two UTF-8 bytes.
    for (std::size_t i = 0; i < letters; ++i) argument += "\\u00e9";
    const std::string message = "[\"echo\",\"" + argument + "\"]";
    auto reply = send(message);
    ASSERT_EQ(reply->calls, 1);
    ASSERT_TRUE(reply->text.has_value());
    // Two quotes plus two bytes per letter: one letter would give a reply of 4 bytes.
    EXPECT_EQ(reply->text->size(), 2 + 2 * letters);

    auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_EQ(spans.size(), 1u);
    const auto& payload = findAttribute(spans[0].attributes, "kiosk.query.payload")->asString();
    const auto& response = findAttribute(spans[0].attributes, "kiosk.query.response")->asString();
    // The message is ASCII, so cutting at the byte limit cannot split a character.
    EXPECT_EQ(payload, message.substr(0, tracing::maxAttributeValueBytes));
    // The answer starts with a quote, so its last letter would straddle the limit.
    EXPECT_EQ(response, reply->text->substr(0, tracing::maxAttributeValueBytes - 1));
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.query.type")->asString(), "echo");
}

// A query whose arguments fail its signature is not run. It gets the empty reply and an error span
// that reports the handler as not found.
TEST_F(KioskBridgeDispatchTest, QueryWithMismatchedArgumentsGetsTheEmptyReplyAndAnErrorSpan) {
    int calls = 0;
    bridge->registerQuery("getAppInfo", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        ++calls;
        answer(JsonValue("info"));
    });
    auto reply = send(R"(["getAppInfo",1])");
    EXPECT_EQ(reply->calls, 1);
    EXPECT_EQ(reply->text, std::nullopt);
    EXPECT_EQ(calls, 0);
    auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Error);
    EXPECT_EQ(spans[0].statusDescription, "No handler found for query");
    EXPECT_FALSE(findAttribute(spans[0].attributes, "kiosk.query.handler_found")->asBool());
}

TEST_F(KioskBridgeDispatchTest, AnswerThatCannotBeEncodedGivesTheEmptyReplyAndRecordsTheError) {
    // JSON has no infinity, so encoding fails. The reply is empty and the span records an
    // EncodingError with no response attribute.
    bridge->registerQuery("getNaN", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue::object({{"value", std::numeric_limits<double>::infinity()}}));
    });
    auto reply = send(R"(["getNaN"])");
    EXPECT_EQ(reply->calls, 1);
    EXPECT_EQ(reply->text, std::nullopt);
    auto span = tracing.processor().spansNamed("KioskBridge.Query").at(0);
    EXPECT_EQ(span.status, tracing::StatusCode::Error);
    EXPECT_NE(findAttribute(span.attributes, "kiosk.error"), nullptr);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.error_type")->asString(), "EncodingError");
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.query.response"), nullptr);
}

TEST_F(KioskBridgeDispatchTest, NullAnswerIsRepliedAsNull) {
    bridge->registerQuery("getNothing", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue());
    });
    // A null answer is encoded as the text "null", which is distinct from the empty reply
    // (nullopt).
    EXPECT_EQ(send(R"(["getNothing"])")->text, "null");
}

TEST_F(KioskBridgeDispatchTest, QueryTableIsConsultedBeforeNotifications) {
    int notified = 0;
    bridge->registerNotification("Both", "", [&](const KioskBridge::Values&) { ++notified; });
    bridge->registerQuery("Both", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue("query"));
    });
    // When both tables hold the name, the query handler answers and the notification handler is
    // never run.
    EXPECT_EQ(send(R"(["Both"])")->text, R"("query")");
    EXPECT_EQ(notified, 0);
}

TEST_F(KioskBridgeDispatchTest, SecondRegistrationReplacesTheFirst) {
    bridge->registerQuery("getX", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) { answer(1); });
    bridge->registerQuery("getX", "s", [](KioskBridge::Values, platform::Completion<JsonValue> answer) { answer(2); });
    // The second registration also replaced the signature, so a message with no arguments no
    // longer matches.
    EXPECT_EQ(send(R"(["getX"])")->text, std::nullopt);
    EXPECT_EQ(send(R"(["getX","a"])")->text, "2");
}

TEST_F(KioskBridgeDispatchTest, NotificationRunsItsHandlerAndRecordsOnlyThePayloadLength) {
    std::vector<KioskBridge::Values> received;
    bridge->registerNotification("SessionChanged", "ss", [&](const KioskBridge::Values& values) {
        received.push_back(values);
    });
    // "ä" is two bytes in UTF-8: the length counts bytes.
    const std::string message = "[\"SessionChanged\",\"s\xC3\xA4\",\"t\"]";
    auto reply = send(message);
    EXPECT_EQ(reply->calls, 1);
    // Notifications always get the empty reply, even when their handler runs.
    EXPECT_EQ(reply->text, std::nullopt);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(std::get<std::string>(received[0][0]), "s\xC3\xA4");

    auto span = tracing.processor().spansNamed("KioskBridge.Notify").at(0);
    EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.notification.type")->asString(), "SessionChanged");
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.notification.body_count")->asInt(), 2);
    EXPECT_EQ(findAttribute(span.attributes, "kiosk.notification.payload_length")->asInt(),
              static_cast<std::int64_t>(message.size()));
    EXPECT_EQ(message.size(), 28u);  // 27 characters, one of them two bytes
    // No string attribute may contain the argument; only its length is recorded.
    for (const auto& [key, value] : span.attributes) {
        EXPECT_FALSE(value.isString() && value.asString().find("s\xC3\xA4") != std::string::npos) << key;
    }
}

TEST_F(KioskBridgeDispatchTest, NotificationWithMismatchedArgumentsIsDroppedWithAnOkSpan) {
    int calls = 0;
    bridge->registerNotification("ShutdownRequested", "b", [&](const KioskBridge::Values&) { ++calls; });
    // A string for a bool, a number, a missing argument and an extra argument must each fail the
    // "b" signature.
    for (const char* message : {R"(["ShutdownRequested","true"])", R"(["ShutdownRequested",1])",
                                R"(["ShutdownRequested"])", R"(["ShutdownRequested",true,true])"}) {
        EXPECT_EQ(send(message)->calls, 1) << message;
    }
    EXPECT_EQ(calls, 0);
    auto spans = tracing.processor().spansNamed("KioskBridge.Notify");
    ASSERT_EQ(spans.size(), 4u);
    // Unlike a mismatched query, a dropped notification still ends its span with Ok status.
    for (const auto& span : spans) EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    send(R"(["ShutdownRequested",true])");
    EXPECT_EQ(calls, 1);
}

// The bridge builds a signature from the arguments, writing s for a string, n for a number and b
// for a bool. It stops at the first argument of any other kind, and a match requires this
// signature to equal the registered one exactly.
TEST(MatchArgumentsTest, BuildsTheSignatureOfTheArguments) {
    struct Case {
        const char* signature;
        const char* arguments;  // JSON array text
        bool matches;
    };
    const Case cases[] = {
        {"", "[]", true},
        {"", "[1]", false},
        {"snb", R"(["dev",50,false])", true},
        {"snb", R"(["dev",null,false])", false},  // stops at the null: "s!"
        {"b", "[true]", true},
        {"b", "[1]", false},
        {"b", R"(["true"])", false},
        {"n", "[1.5]", true},
        {"s", "[[]]", false},
        {"s", "[{}]", false},
        {"ss", R"(["a"])", false},
    };
    for (const auto& c : cases) {
        // Each argument list is written as the text of a JSON array and parsed here.
        const auto arguments = JsonValue::parse(c.arguments).asArray();
        EXPECT_EQ(KioskBridge::matchArguments(c.signature, arguments).has_value(), c.matches)
            << c.signature << " " << c.arguments;
    }
}

TEST(MatchArgumentsTest, HandsOverValuesInOrderWithNumbersAsDoubles) {
    const auto arguments = JsonValue::parse(R"(["dev",50,false])").asArray();
    auto values = KioskBridge::matchArguments("snb", arguments);
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<std::string>((*values)[0]), "dev");
    // JSON numbers are handed over as doubles, so the integer 50 arrives as 50.0.
    EXPECT_EQ(std::get<double>((*values)[1]), 50.0);
    EXPECT_EQ(std::get<bool>((*values)[2]), false);
    // The built signature stops at the first argument of another kind.
    const auto withNull = JsonValue::parse(R"(["dev",null])").asArray();
    EXPECT_TRUE(KioskBridge::matchArguments("s!", withNull).has_value());
}

TEST_F(KioskBridgeDispatchTest, SlowQueryDoesNotHoldUpLaterMessagesAndEachReplyFindsItsMessage) {
    platform::Completion<JsonValue> slowAnswer;
    bridge->registerQuery("getSlow", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        // The completion is kept rather than called, so this query stays unanswered while the fast
        // one is handled.
        slowAnswer = std::move(answer);
    });
    bridge->registerQuery("getFast", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue("fast"));
    });
    auto slow = post(R"(["getSlow"])");
    auto fast = post(R"(["getFast"])");
    // The fast reply arrives even though the slow query is still outstanding.
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(slow->calls, 0);
    EXPECT_EQ(fast->text, R"("fast")");
    // Answering later from test code still delivers the reply to the slow message's own record,
    // once the loop runs.
    slowAnswer(JsonValue("slow"));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(slow->text, R"("slow")");
    EXPECT_EQ(slow->calls, 1);
}

TEST_F(KioskBridgeDispatchTest, AnswerFromAWorkerThreadIsRepliedOnTheMainThread) {
    bridge->registerQuery("getOnPool", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        // The answer comes from a worker thread. The reply lambda's main-thread check confirms
        // that the bridge moves the reply back to the main thread.
        platform::runOnPool([answer] { answer(JsonValue(42)); });
    });
    auto reply = post(R"(["getOnPool"])");
    // runUntil keeps running the loop until the worker's answer has been turned into a reply.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return reply->calls == 1; }));
    EXPECT_EQ(reply->text, "42");
}

TEST_F(KioskBridgeDispatchTest, EveryMessageGetsExactlyOneReplyEvenFromAFaultyHandler) {
    bridge->registerQuery("getTwice", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(1));
        answer(JsonValue(2));
    });
    bridge->registerQuery("getNever", "", [](KioskBridge::Values, platform::Completion<JsonValue>) {
        // Drops its completion without answering.
    });
    auto twice = send(R"(["getTwice"])");
    // Only the first answer is replied; the second answer changes neither the call count nor the
    // text.
    EXPECT_EQ(twice->calls, 1);
    EXPECT_EQ(twice->text, "1");
    // A completion dropped without an answer still produces exactly one empty reply.
    auto never = send(R"(["getNever"])");
    EXPECT_EQ(never->calls, 1);
    EXPECT_EQ(never->text, std::nullopt);

    // Both spans end: the second answer changes nothing, the dropped completion ends
    // its span with an error, and neither claims a missing handler.
    auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Ok);
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.query.response")->asString(), "1");
    EXPECT_EQ(findAttribute(spans[1].attributes, "kiosk.query.type")->asString(), "getNever");
    EXPECT_EQ(spans[1].status, tracing::StatusCode::Error);
    EXPECT_EQ(spans[1].statusDescription, "Query handler gave no answer");
    EXPECT_EQ(findAttribute(spans[1].attributes, "kiosk.query.handler_found"), nullptr);
    EXPECT_EQ(findAttribute(spans[1].attributes, "kiosk.query.response"), nullptr);
}

TEST_F(KioskBridgeDispatchTest, ACompletionDroppedOnAWorkerThreadEndsItsSpanAndRepliesOnTheMainThread) {
    bridge->registerQuery("getLost", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        // The completion is moved onto a worker thread and destroyed there without being called.
        platform::runOnPool([answer = std::move(answer)] { (void)answer; });
    });
    auto reply = post(R"(["getLost"])");
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return reply->calls == 1; }));
    EXPECT_EQ(reply->text, std::nullopt);
    // The span may end after the reply has arrived, so the test waits for it separately.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return tracing.processor().spansNamed("KioskBridge.Query").size() == 1; }));
    EXPECT_EQ(tracing.processor().spansNamed("KioskBridge.Query")[0].status, tracing::StatusCode::Error);
}

TEST_F(KioskBridgeDispatchTest, RepliesComeLaterThanTheMessage) {
    bridge->registerQuery("getX", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) { answer(1); });
    auto reply = post(R"(["getX"])");
    // Even a handler that answers synchronously replies only after the loop has run the message's
    // task.
    EXPECT_EQ(reply->calls, 0);  // the message runs as its own task
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(reply->calls, 1);
}

// A message that arrives as a main-loop event of its own runs at once, but never
// ahead of an earlier message whose task still waits: messages keep their order.
TEST_F(KioskBridgeDispatchTest, AMessageOnItsOwnMainLoopTurnRunsAtOnceButNeverOvertakesAQueuedOne) {
    std::vector<std::string> order;
    bridge->registerQuery("getX", "s", [&](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        order.push_back(std::get<std::string>(values[0]));
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    // Nothing is queued yet, so this message is handled and replied within post itself.
    auto alone = post(R"(["getX","alone"])", true, /*onItsOwnMainLoopTurn=*/true);
    EXPECT_EQ(alone->calls, 1);
    EXPECT_EQ(alone->text, R"("alone")");
    ASSERT_EQ(tracing.processor().spansNamed("KioskBridge.Query").size(), 1u);

    auto queued = post(R"(["getX","queued"])");
    // An earlier message is still queued, so this one must wait behind it instead of running
    // inline.
    auto next = post(R"(["getX","next"])", true, /*onItsOwnMainLoopTurn=*/true);
    EXPECT_EQ(next->calls, 0);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"alone", "queued", "next"}));
    EXPECT_EQ(queued->text, R"("queued")");
    EXPECT_EQ(next->text, R"("next")");

    // Once nothing waits, the next one runs at once again; a sub-frame's too gets its
    // empty reply at once.
    auto after = post(R"(["getX","after"])", true, /*onItsOwnMainLoopTurn=*/true);
    EXPECT_EQ(after->calls, 1);
    // A sub-frame message is rejected inline with the empty reply and never reaches the handler.
    auto fromFrame = post(R"(["getX","frame"])", false, /*onItsOwnMainLoopTurn=*/true);
    EXPECT_EQ(fromFrame->calls, 1);
    EXPECT_EQ(fromFrame->text, std::nullopt);
    EXPECT_EQ(order.back(), "after");
}

// Names whose handlers are still to come: their messages wait, in order and holding no
// thread, and once settled take the road as they came, to the handler registered
// meanwhile or, with none, to the empty reply and no span. Other names are not held up.
TEST_F(KioskBridgeDispatchTest, MessagesForExpectedHandlersWaitUntilTheyAreSettled) {
    // The same script runs twice, once with handlers registered before settling and once without.
    // Each round uses a fresh bridge and cleared spans.
    for (const bool registered : {true, false}) {
        tracing.processor().clear();
        bridge = KioskBridge::create();
        bridge->expectHandlers({"getLater", "Later"});
        std::vector<std::string> notified;

        auto first = post(R"(["getLater","one"])");
        auto notification = post(R"(["Later","n"])");
        auto second = post(R"(["getLater","two"])");
        auto other = post(R"(["getOther"])");
        // A sub-frame message for an expected name is not held; it gets the empty reply at once.
        auto fromFrame = post(R"(["getLater","frame"])", /*mainFrame=*/false);
        mainLoop.loop().runUntilIdle();
        EXPECT_EQ(other->calls, 1);
        EXPECT_EQ(fromFrame->calls, 1);
        // Messages for expected names are held: no reply and no span until the names are settled.
        EXPECT_EQ(first->calls + second->calls + notification->calls, 0) << registered;
        EXPECT_TRUE(tracing.processor().spans().empty());
        EXPECT_TRUE(bridge->isExpectingHandler("getLater"));

        if (registered) {
            bridge->registerQuery("getLater", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
                answer(JsonValue(std::get<std::string>(values[0])));
            });
            bridge->registerNotification("Later", "s", [&](const KioskBridge::Values& values) {
                notified.push_back(std::get<std::string>(values[0]));
            });
        }
        // Settling stops the bridge expecting these names and releases their held messages in the
        // order they arrived.
        bridge->settleExpectedHandlers({"getLater", "Later"});
        EXPECT_FALSE(bridge->isExpectingHandler("getLater"));
        // Released messages are queued as tasks rather than run inside settleExpectedHandlers.
        EXPECT_EQ(first->calls, 0);  // each goes on as a task of its own
        mainLoop.loop().runUntilIdle();

        for (const auto& reply : {first, second, notification}) EXPECT_EQ(reply->calls, 1) << registered;
        if (registered) {
            EXPECT_EQ(first->text, R"("one")");
            EXPECT_EQ(second->text, R"("two")");
            EXPECT_EQ(notified, std::vector<std::string>{"n"});
            const auto queries = tracing.processor().spansNamed("KioskBridge.Query");
            ASSERT_EQ(queries.size(), 2u);
            EXPECT_EQ(findAttribute(queries[0].attributes, "kiosk.query.response")->asString(), R"("one")");
            EXPECT_EQ(tracing.processor().spansNamed("KioskBridge.Notify").size(), 1u);
        } else {
            EXPECT_EQ(first->text, std::nullopt);
            EXPECT_EQ(second->text, std::nullopt);
            // A released message whose name got no handler gets the empty reply and leaves no
            // span, like any other unknown name.
            EXPECT_TRUE(tracing.processor().spans().empty());
        }

        // From now on the name is answered at once, as any other.
        auto later = send(R"(["getLater","three"])");
        EXPECT_EQ(later->calls, 1);
        EXPECT_EQ(later->text, registered ? std::optional<std::string>(R"("three")") : std::nullopt);
    }
}

}  // namespace
