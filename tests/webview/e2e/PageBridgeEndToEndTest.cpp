#include "WebViewHarness.h"

#include "platform/webkit/WebKitBridgeScripts.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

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
            post(() => 'getAppInfo'),
            post(Symbol('getAppInfo')),
        ]);)");
    EXPECT_EQ(empties,
              R"(["undefined","undefined","undefined","undefined","undefined","undefined","undefined","undefined","undefined"])");
    EXPECT_EQ(notifications, 1);
}

// Messages nested 100,000 deep, of arrays or of objects, whole or as an argument of a
// query or a notification, get the empty reply without reaching a handler; the page's
// next message is answered.
TEST_F(PageBridgeEndToEndTest, MessagesNestedFarDeeperThanTheBridgeReadsGetTheEmptyReply) {
    int calls = 0;
    bridge->registerQuery("echo", "s", [&](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        ++calls;
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    bridge->registerNotification("Ping", "", [&](const KioskBridge::Values&) { ++calls; });
    open();
    const std::string replies = evaluate(std::string(R"(
        const post = (body) => )") + post + R"((body).then((r) => typeof r);
        const levels = 100000;
        const arrays = '['.repeat(levels) + ']'.repeat(levels);
        const objects = '{"a":'.repeat(levels) + '1' + '}'.repeat(levels);
        const replies = [];
        for (const deep of [arrays, objects]) {
            replies.push(await post(deep));
            replies.push(await post('["echo",' + deep + ']'));
            replies.push(await post('["Ping",' + deep + ']'));
            replies.push(await post('["echo","x",' + deep + ']'));
        }
        return replies;)");
    EXPECT_EQ(replies, R"(["undefined","undefined","undefined","undefined","undefined","undefined","undefined","undefined"])");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(evaluate(std::string("return await ") + post + "(JSON.stringify(['echo', 'after']))"), R"("\"after\"")");
    EXPECT_EQ(calls, 1);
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

// Every reply reaches the page exactly as the bridge wrote it, whatever the JSON text
// holds and however long it is: every kind of character the encoder writes (its escapes,
// raw controls it leaves as they are, the line and paragraph separators, U+FFFD for
// ill-formed input, noncharacters, characters beyond the BMP) and texts of a megabyte.
TEST_F(PageBridgeEndToEndTest, RepliesReachThePageExactlyAsTheBridgeWritesThem) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls.push_back(c);
    std::string everything = controls + "\"\\/ \x7f";
    for (const char* character : {"\u00e9", "\u0080", "\u009f", "\u00a0", "\u07ff", "\u0800", "\u2028", "\u2029",
                                  "\ud7ff", "\ue000", "\ufeff", "\ufffd", "\ufffe", "\uffff", "\U00010000",
                                  "\U0001f600", "\U0010ffff"}) {
        everything += character;
    }
    std::string large;
    while (large.size() < 1024 * 1024) large += everything;
    struct Case {
        const char* name;
        JsonValue answer;
    };
    const std::vector<Case> cases = {
        {"null", nullptr},
        {"true", true},
        {"a whole number", 100.0},
        {"fractions and exponents", JsonValue::array({0.5, -1e300, 1.5e-7, -0.0, 9007199254740993.0})},
        {"empty string", ""},
        {"escapes and control characters", controls + "\"\\/"},
        {"unescaped ASCII and delete", " !#$%&'()*+,-.0123456789:;<=>?@AZ[]^_`az{|}~\x7f"},
        {"two-byte characters", "\u00e9\u00df\u0080\u009f\u00a0\u07ff"},
        {"three-byte characters", "\u0800\u2028\u2029\ud7ff\ue000\ufeff\ufffd\ufffe\uffff"},
        {"four-byte characters", "\U00010000\U0001f600\U0010ffff"},
        {"ill-formed input", "a\xff\xc3" "b\xed\xa0\x80" "c"},
        {"the characters that mark replies", "\x01\x02"},
        {"keys and nesting", JsonValue::object({{"\u2028k\"/", JsonValue::array({JsonValue::object({{"\ufffd", everything}})})},
                                                {"", JsonValue::array()}, {"o", JsonValue::object()}})},
        {"a megabyte of every character", large},
    };
    std::size_t current = 0;
    bridge->registerQuery("answer", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(cases[current].answer));
    });
    open();
    for (current = 0; current < cases.size(); ++current) {
        const Case& c = cases[current];
        const auto written = c.answer.encode();
        ASSERT_TRUE(written) << c.name;
        // What the page holds, as JSON text: its kind and the reply, which reads back to
        // the same UTF-8 exactly when the page has the same characters.
        const auto got = JsonValue::parse(
            evaluate(std::string("const r = await ") + post + "(JSON.stringify(['answer'])); return [typeof r, r];"));
        ASSERT_TRUE(got.isArray() && got.asArray().size() == 2 && got.asArray()[1].isString()) << c.name;
        EXPECT_EQ(got.asArray()[0], JsonValue("string")) << c.name;
        const std::string& reply = got.asArray()[1].asString();
        const auto differs = std::mismatch(reply.begin(), reply.end(), written.value().begin(), written.value().end());
        EXPECT_TRUE(reply == written.value()) << c.name << ": " << reply.size() << " bytes against "
                                              << written.value().size() << ", first difference at byte "
                                              << (differs.first - reply.begin());
    }
}

// A rejection of WebKit's own is no reply: once the handler is gone, the page's message
// fails instead of resolving.
TEST_F(PageBridgeEndToEndTest, ARejectionOfWebKitsOwnReachesThePageAsAnError) {
    open();
    ASSERT_EQ(evaluate(std::string("return typeof await ") + post + "(JSON.stringify(['getAppInfo']))"), R"("string")");
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        webkit_web_view_get_user_content_manager(webView()), "kioskBridge", platform::webkit::bridgeWorldName);
    const std::string outcome = evaluate(std::string(R"(
        try {
          const reply = await )") + post + R"((JSON.stringify(['getAppInfo']));
          return 'resolved with ' + typeof reply;
        } catch (e) {
          return e instanceof Error && e.message.length > 0 ? 'rejected' : 'rejected without a message';
        })");
    EXPECT_EQ(outcome, R"("rejected")");
}

// WebKit hands the page's messages over in a script context that it lets go of once it
// has been idle for about 10 s. Answers given after a longer silence (a server check of
// a silent server takes 60 s) must still reach the page, and neither they nor a message
// left unanswered at exit may take the process down. The test runs in a child process,
// whose exit status is the verdict on its exit.
TEST_F(PageBridgeEndToEndTest, AnswersAfterWebKitLetsGoOfItsScriptContextArriveAndTheExitIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes a bundle of its own in its set-up and exits before removing it.
    ScopedTemporaryDirectoryVariable childsBundle;
    const auto answerLateThenExit = [this] {
        // Longer than WebKit keeps its idle context; nothing may touch script meanwhile.
        constexpr auto silence = std::chrono::milliseconds(12500);
        using Held = std::vector<std::pair<int, platform::Completion<JsonValue>>>;
        Held held;
        bridge->registerQuery("late", "n", [&](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
            held.emplace_back(static_cast<int>(std::get<double>(values[0])), std::move(answer));
        });
        open();
        // Messages beyond the answered ones stay unanswered until the process exits:
        // their holder lets go of them during the exit, which gives the empty reply.
        static Held pendingAtExit;
        std::string failures;
        struct Case {
            const char* name;
            int messages;
            int answered;
        };
        for (const Case& c : {Case{"a flood", 120, 120}, Case{"a single message", 2, 1}}) {
            held.clear();
            evaluate("window.late = []; for (let i = 0; i < " + std::to_string(c.messages) + "; ++i) " + post +
                     "(JSON.stringify(['late', i])).then((r) => window.late.push(r));");
            if (!waitFor([&] { return held.size() == static_cast<std::size_t>(c.messages); })) {
                failures += std::string(c.name) + ": not every message reached the handler\n";
                continue;
            }
            settle(silence);
            // The page speaks again before the late answers come: WebKit makes a new
            // context for that message.
            if (evaluate(std::string("return typeof await ") + post + "(JSON.stringify(['getAppInfo']))") != R"("string")")
                failures += std::string(c.name) + ": the page's next message was not answered\n";
            // Answered in reverse order: each promise gets its own answer. Messages are
            // handled in their order, so the answered ones are the first.
            const auto answered = static_cast<std::size_t>(c.answered);
            for (std::size_t i = answered; i-- > 0;) held[i].second(JsonValue(held[i].first * 10));
            std::string expected = "[";
            for (std::size_t i = 0; i < answered; ++i) expected += (i ? "," : "") + std::to_string(i * 10);
            expected += "]";
            for (auto it = held.begin() + c.answered; it != held.end(); ++it) pendingAtExit.push_back(std::move(*it));
            const std::string count = std::to_string(c.answered);
            if (!waitFor([&] { return evaluate("return window.late.length") == count; })) {
                failures += std::string(c.name) + ": answers missing, the page has " + evaluate("return window.late") + "\n";
                continue;
            }
            const std::string answers = evaluate("return window.late.map(Number).sort((a, b) => a - b)");
            if (answers != expected) failures += std::string(c.name) + ": answers " + answers + "\n";
        }
        std::fputs(failures.empty() ? "every late answer arrived\n" : failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
    };
    EXPECT_EXIT(answerLateThenExit(), testing::ExitedWithCode(0), "every late answer arrived");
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
    // any same-origin page may), but events on that window carry nothing to the bridge.
    EXPECT_EQ(reports, R"([["cross","undefined","refused"],["same","undefined","yes"]])");
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 0);
    const std::string count = evaluate(std::string("return await ") + post + "(JSON.stringify(['count']))");
    EXPECT_EQ(count, "\"1\"");
    EXPECT_EQ(calls, 1);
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

// Whatever the page does to its own document, the bridge keeps answering: document.open()
// removes every listener of the window and the document.
TEST_F(PageBridgeEndToEndTest, TheBridgeKeepsAnsweringAfterThePageReopensItsDocument) {
    bridge->registerQuery("echo", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    server.page("/page.html", "<!DOCTYPE html><title>page</title><body>page</body>");
    open();
    struct Case {
        const char* name;
        const char* rewrite;
    };
    const Case cases[] = {
        {"open and close", "document.open(); document.close();"},
        {"open and write", "document.open(); document.write('<!DOCTYPE html><html><body>new</body></html>'); document.close();"},
        {"write after load", "document.write('<p>late</p>'); document.close();"},
        {"write a new document twice",
         "for (let i = 0; i < 2; ++i) { document.open(); document.write('<html><head><script>1</script></head></html>');"
         " document.close(); }"},
    };
    for (const auto& c : cases) {
        load(server.url("/page.html"));
        evaluate(c.rewrite);
        const std::string reply = evaluate(std::string(R"(
            const answer = )") + post + R"((JSON.stringify(['echo', 'still here']));
            const timeout = new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000));
            return await Promise.race([answer, timeout]);)");
        EXPECT_EQ(reply, R"("\"still here\"")") << c.name;
    }
}

// The page-world script is the only part a page can touch: it must hold whatever the
// page's own scripts do to the globals it uses, and nothing on the window reaches it.
TEST_F(PageBridgeEndToEndTest, ThePageScriptHoldsAgainstThePagesOwnScripts) {
    platform::Completion<JsonValue> held;
    bridge->registerQuery("held", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        held = std::move(answer);
    });
    bridge->registerQuery("echo", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    // The page breaks every global it can before it posts; a same-origin sub-frame tries
    // to answer the page's pending message itself.
    server.page("/frame.html", R"(<!DOCTYPE html><script>
        for (const suffix of ['reply', 'ready', 'hello']) {
          window.top.dispatchEvent(new window.top.CustomEvent('ombrix-bridge:kioskBridge:' + suffix,
              { detail: JSON.stringify([1, JSON.stringify('forged'), null]) }));
        }
        parent.postMessage('forged', '*');
        </script>)");
    server.page("/page.html", R"(<!DOCTYPE html><script>
        window.attempts = {};
        const api = window.webkit.messageHandlers.kioskBridge, originalPost = api.postMessage;
        const tries = {
          'replace webkit': () => { window.webkit = {}; },
          'delete webkit': () => { delete window.webkit; },
          'redefine webkit': () => Object.defineProperty(window, 'webkit', { value: {} }),
          'replace handlers': () => { window.webkit.messageHandlers = {}; },
          'replace handler': () => { window.webkit.messageHandlers.kioskBridge = {}; },
          'redefine handler': () => Object.defineProperty(window.webkit.messageHandlers, 'kioskBridge', { value: {} }),
          'replace postMessage': () => { api.postMessage = () => 1; },
        };
        for (const [what, change] of Object.entries(tries)) {
          try { change(); } catch (e) {}
          window.attempts[what] = window.webkit.messageHandlers.kioskBridge === api && api.postMessage === originalPost;
        }
        JSON.stringify = () => '"broken"';
        JSON.parse = () => ({});
        window.CustomEvent = function () { throw new Error('no events'); };
        window.MouseEvent = window.CustomEvent;
        window.Promise = function () { throw new Error('no promises'); };
        EventTarget.prototype.dispatchEvent = () => true;
        EventTarget.prototype.addEventListener = () => {};
        Document.prototype.createElement = () => null;
        Object.defineProperty(CustomEvent.prototype, 'detail', { get() { return '[1,"\"forged\"",null]'; } });
        window.heldReply = 'pending';
        window.webkit.messageHandlers.kioskBridge.postMessage('["held"]').then((r) => { window.heldReply = r; });
        window.echo = window.webkit.messageHandlers.kioskBridge.postMessage('["echo","fine"]');
        </script><iframe src="/frame.html"></iframe>)");
    open();
    load(server.url("/page.html"));
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(held); }));
    // The sub-frame has done its worst; the pending message is still the handler's.
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(evaluate("return window.heldReply"), R"("pending")");
    EXPECT_EQ(evaluate("return window.echo"), R"("\"fine\"")");
    held(JsonValue("native"));
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.heldReply") != R"("pending")"; }));
    EXPECT_EQ(evaluate("return window.heldReply"), R"("\"native\"")");
    EXPECT_EQ(evaluate("return Object.values(window.attempts).every((kept) => kept === true)"), "true")
        << evaluate("return window.attempts");
    const std::string frozen = evaluate(R"(
        const w = Object.getOwnPropertyDescriptor(window, 'webkit');
        const h = Object.getOwnPropertyDescriptor(window.webkit.messageHandlers, 'kioskBridge');
        return [w.writable, w.configurable, h.writable, h.configurable,
                Object.isFrozen(window.webkit.messageHandlers.kioskBridge)];)");
    EXPECT_EQ(frozen, "[false,false,false,false,true]");
}

}  // namespace
