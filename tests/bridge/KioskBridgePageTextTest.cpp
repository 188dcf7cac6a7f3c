// What the page sends and what it is answered are text: a NUL makes a message no JSON,
// and every reply, event and span string is UTF-8, whatever bytes a handler answered.
#include "bridge/KioskBridge.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

using tracing::findAttribute;

// The send helper feeds one raw body through didReceiveScriptMessage, drains the loop and returns
// every reply the bridge gave, with nullopt standing for the empty reply.
class KioskBridgePageTextTest : public testing::Test {
protected:
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();

    std::vector<std::optional<std::string>> send(const std::string& body) {
        std::vector<std::optional<std::string>> replies;
        bridge->didReceiveScriptMessage(true, body, [&](std::optional<std::string> text) { replies.push_back(text); });
        mainLoop.loop().runUntilIdle();
        return replies;
    }
};

TEST_F(KioskBridgePageTextTest, AMessageHoldingANulGetsTheEmptyReplyAndNoSpan) {
    int calls = 0;
    // Both handlers count their runs, and the count must stay at zero, which shows a NUL stops the
    // message before any dispatch.
    bridge->registerQuery("worker", "n", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        ++calls;
        answer(JsonValue("ran"));
    });
    bridge->registerQuery("", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        ++calls;
        answer(JsonValue("ran"));
    });
    // Explicit lengths keep the bytes after the embedded NUL, which the C-string constructor would
    // cut off. The first body is 14 bytes of JSON, the NUL and "junk", 19 in all; the second is 4
    // bytes naming the "" query, the NUL and one more byte, 6 in all.
    for (const auto& body : {std::string("[\"worker\",630]\0junk", 19), std::string("[\"\"]\0\xCD", 6)}) {
        const auto replies = send(body);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_FALSE(replies[0].has_value());
    }
    EXPECT_EQ(calls, 0);
    // A rejected body records no span at all, not even one with an error status.
    EXPECT_TRUE(tracing.processor().spans().empty());
    // Without the NUL the same message runs.
    EXPECT_EQ(send("[\"worker\",630]"), (std::vector<std::optional<std::string>>{"\"ran\""}));
}

TEST_F(KioskBridgePageTextTest, AnAnswerWithBytesThatAreNotUtf8IsRepliedWithReplacementCharacters) {
    // A network name as the system gives it, in Latin-1.
    bridge->registerQuery("getNetwork", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        // The lone byte \xE9 is not valid UTF-8, so it cannot pass through as it is.
        answer(JsonValue::object({{"ssid", "Caf\xE9"}}));
    });
    const auto replies = send("[\"getNetwork\"]");
    ASSERT_EQ(replies.size(), 1u);
    // The invalid byte comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD,
    // and the whole reply still parses as a JSON object.
    EXPECT_EQ(replies[0], "{\"ssid\":\"Caf\xEF\xBF\xBD\"}");
    EXPECT_TRUE(JsonValue::parse(*replies[0]).isObject());
    const auto spans = tracing.processor().spansNamed("KioskBridge.Query");
    ASSERT_EQ(spans.size(), 1u);
    // The span's response attribute holds exactly the same replaced text as the reply.
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.query.response")->asString(), *replies[0]);
}

TEST_F(KioskBridgePageTextTest, AnEventPayloadWithBytesThatAreNotUtf8ReachesThePageAsUtf8) {
    std::optional<std::string> delivered;
    // The notifier re-encodes the payload it is given, so the test sees the text the page would
    // get.
    bridge->setNotifier([&](const std::string&, const JsonValue& payload) { delivered = payload.encode().value(); });
    bridge->notifyClient("ActiveAudioDeviceChanged", JsonValue::object({{"name", "Lautsprecher \xFC"}}));
    mainLoop.loop().runUntilIdle();
    // \xFC is replaced by the same three bytes in the delivered event.
    EXPECT_EQ(delivered, "{\"name\":\"Lautsprecher \xEF\xBF\xBD\"}");
    const auto spans = tracing.processor().spansNamed("KioskBridge.NotifyClient");
    ASSERT_EQ(spans.size(), 1u);
    const auto& recorded = findAttribute(spans[0].attributes, "kiosk.notify_client.payload")->asString();
    // Only a substring is checked because the span stores the payload pretty-printed, not in
    // compact form.
    EXPECT_NE(recorded.find("Lautsprecher \xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
