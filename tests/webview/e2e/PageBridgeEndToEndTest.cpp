#include "WebViewHarness.h"

#include <gmock/gmock.h>

namespace {

using PageBridgeEndToEndTest = WebViewHarness;

constexpr const char* post = "window.webkit.messageHandlers.kioskBridge.postMessage";

TEST_F(PageBridgeEndToEndTest, QueriesAreAnsweredAndEverythingElseGetsTheEmptyReply) {
    int notifications = 0;
    bridge->registerNotification("Ping", "", [&](const KioskBridge::Values&) { ++notifications; });
    open();

    // The reply is the JSON text of the answer, for the page to parse.
    const std::string reply = evaluate(std::string("return await ") + post + "(JSON.stringify(['getAppInfo']))");
    EXPECT_EQ(JsonValue::parse(JsonValue::parse(reply).asString()),
              JsonValue::object({{"appPlatform", "macOS"},
                                 {"appPlatformId", "macos"},
                                 {"appVersion", "1.2.3"},
                                 {"minServerVersion", "4.5.6"}}));

    // Empty replies resolve the promise without a value; none of them hangs.
    const std::string empties = evaluate(std::string(R"(
        const post = (body) => )") + post + R"((body).then((r) => typeof r);
        return await Promise.all([
            post(JSON.stringify(['noSuchHandler'])),
            post(JSON.stringify(['getAppInfo', 1])),
            post(JSON.stringify(['Ping'])),
            post(JSON.stringify([])),
            post('not json'),
            post(42),
            post({ name: 'getAppInfo' }),
        ]);)");
    EXPECT_EQ(empties, R"(["undefined","undefined","undefined","undefined","undefined","undefined","undefined"])");
    EXPECT_EQ(notifications, 1);
}

TEST_F(PageBridgeEndToEndTest, RepliesCanCompleteInAnotherOrderThanTheirMessages) {
    platform::Completion<JsonValue> slowAnswer;
    bridge->registerQuery("slow", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        slowAnswer = std::move(answer);
    });
    bridge->registerQuery("fast", "n", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(std::get<double>(values[0]) * 2));
    });
    open();

    evaluate(std::string(R"(
        window.order = [];
        const post = (body) => )") + post + R"((JSON.stringify(body));
        post(['slow']).then((r) => window.order.push('slow=' + r));
        post(['fast', 21]).then((r) => window.order.push('fast=' + r));)");
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.order.length") == "1"; }));
    ASSERT_TRUE(slowAnswer);
    slowAnswer(JsonValue("late"));
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.order.length") == "2"; }));
    EXPECT_EQ(evaluate("return window.order"), R"(["fast=42","slow=\"late\""])");
}

TEST_F(PageBridgeEndToEndTest, SubFramesNeverReachTheBridgeWhateverTheirOrigin) {
    int calls = 0;
    bridge->registerQuery("count", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(++calls));
    });
    // Each frame tries the page API and the top frame's own channel, then reports.
    const std::string frame = R"(<!DOCTYPE html><script>
        (async () => {
          const api = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kioskBridge;
          const reply = api ? await api.postMessage(JSON.stringify(['count'])) : 'no api';
          window.dispatchEvent(new CustomEvent('ombrix-bridge:kioskBridge:request',
                                               { detail: JSON.stringify([1, JSON.stringify(['count'])]) }));
          let reachedTop = 'no';
          try {
            window.top.dispatchEvent(new window.top.CustomEvent('ombrix-bridge:kioskBridge:request',
                                     { detail: JSON.stringify([2, JSON.stringify(['count'])]) }));
            reachedTop = 'yes';
          } catch (e) { reachedTop = 'refused'; }
          parent.postMessage({ origin: location.origin, reply: String(reply), reachedTop }, '*');
        })();
        </script>)";
    server.page("/frame.html", frame);
    server.page("/top.html", "<!DOCTYPE html><script>window.reports = [];"
                             "window.addEventListener('message', (e) => window.reports.push(e.data));</script>"
                             "<iframe src='" + server.url("/frame.html", 0) + "'></iframe>"
                             "<iframe src='" + server.url("/frame.html", 1) + "'></iframe>");
    open();
    load(server.url("/top.html"));

    ASSERT_TRUE(waitFor([&] { return evaluate("return window.reports.length") == "2"; }));
    const std::string reports = evaluate(
        "return window.reports.map((r) => [r.origin === location.origin ? 'same' : 'cross', r.reply, r.reachedTop])"
        ".sort()");
    // Sub-frames get the empty reply. A same-origin frame may script its top window (as
    // any same-origin page may); that message is the top frame's own.
    EXPECT_EQ(reports, R"([["cross","undefined","refused"],["same","undefined","yes"]])");
    // Messages are handled in order: the top frame's next one sees what came before it.
    const std::string count = evaluate(std::string("return await ") + post + "(JSON.stringify(['count']))");
    EXPECT_EQ(count, "\"2\"");
    EXPECT_EQ(calls, 2);
}

TEST_F(PageBridgeEndToEndTest, NativeEventsArriveAsCustomEventsWithTheJsonTextAsDetail) {
    open();
    evaluate(R"(
        window.events = [];
        for (const type of ['BatteryLevelChanged', 'Quoted']) {
          window.addEventListener('keltov2:kioskbridgenotification:' + type, (e) => window.events.push({
            type: e.type, custom: e instanceof CustomEvent, kind: typeof e.detail, detail: e.detail,
            parsed: JSON.parse(e.detail) }));
        })");
    bridge->notifyClient("BatteryLevelChanged", JsonValue::array({57}));
    bridge->notifyClient("Quoted", JsonValue::array({"say \"hi\" / bye"}));
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.events.length") == "2"; }));

    EXPECT_EQ(JsonValue::parse(evaluate("return window.events[0]")),
              JsonValue::object({{"type", "keltov2:kioskbridgenotification:BatteryLevelChanged"},
                                 {"custom", true},
                                 {"kind", "string"},
                                 {"detail", "[57]"},
                                 {"parsed", JsonValue::array({57})}}));
    EXPECT_EQ(evaluate("return window.events[1].parsed[0] === 'say \"hi\" / bye'"), "true");
}

}  // namespace
