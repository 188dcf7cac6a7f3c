#include "WebViewHarness.h"

#include "platform/core/EventLoop.h"
#include "platform/core/WorkerPool.h"
#include "support/WaitFor.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using PageBridgeSoakTest = WebViewHarness;

// The page's side of the soak: `inFlight` loops, each posting its next message as soon
// as the last one settled, until `seconds` have passed. Every kind of message the bridge
// meets comes in turn, each with what its reply must be: good queries answered at once,
// on a later main-loop turn and from a worker thread (with texts of every kind of
// character, up to 100 KB); and the empty reply for text that is not JSON, JSON nested
// deeper than the bridge reads, names without a handler, arguments that do not match,
// notifications and bodies that are not text. When every loop is done it posts the
// tally as "SoakDone".
constexpr const char* soakScript = R"JS(
    const post = (body) => window.webkit.messageHandlers.kioskBridge.postMessage(body);
    const texts = ['plain', 'a/b "quoted" \\ back\n\t', 'é ß \u2028\u2029 \uFFFD \uFEFF 😀 \u0000\u001f\u007f',
                   'x'.repeat(100 * 1024) + ' é 😀 /', '<\/script>'];
    const deep = '['.repeat(600) + ']'.repeat(600);
    const empty = (r) => r === undefined;
    // Each kind: its name and, for the message's number among its kind, the body and
    // the check of the reply.
    const kinds = [
      ['getAppInfo', () => [JSON.stringify(['getAppInfo']),
                            (r) => typeof r === 'string' && JSON.parse(r).appVersion === '1.2.3']],
      ['echo', (n) => { const t = texts[n % texts.length];
                        return [JSON.stringify(['echo', t]), (r) => typeof r === 'string' && JSON.parse(r) === t]; }],
      ['later', (n) => [JSON.stringify(['later', n]), (r) => r === String(2 * n)]],
      ['pooled', (n) => [JSON.stringify(['pooled', 'p' + n]), (r) => r === '"p' + n + '"']],
      ['malformed', (n) => [['not json', '[', '{"a":1}', '[]', '[42]', 'null', '"getAppInfo"'][n % 7], empty]],
      ['deep', (n) => [n % 2 ? deep : '["echo",' + deep + ']', empty]],
      ['unknown', (n) => [JSON.stringify(['noSuchQuery' + (n % 3), n]), empty]],
      ['wrongSignature', (n) => [[JSON.stringify(['echo', 1]), JSON.stringify(['getAppInfo', 1]),
                                  JSON.stringify(['later', 'x']), JSON.stringify(['echo'])][n % 4], empty]],
      ['notification', () => [JSON.stringify(['Ping']), empty]],
      ['notText', (n) => [[42, { name: 'getAppInfo' }, null, ['getAppInfo']][n % 4], empty]],
    ];
    const stats = {}, wrong = [];
    for (const [kind] of kinds) stats[kind] = { sent: 0, settled: 0, wrong: 0 };
    let next = 0, rejected = 0;
    const end = performance.now() + seconds * 1000;
    const loop = async () => {
      while (performance.now() < end) {
        const i = next++;
        const [kind, make] = kinds[i % kinds.length];
        const [body, check] = make(Math.floor(i / kinds.length));
        const tally = stats[kind];
        ++tally.sent;
        let problem = null;
        try {
          const reply = await post(body);
          if (!check(reply)) problem = 'reply ' + String(reply).slice(0, 60);
        } catch (e) {
          ++rejected;
          problem = 'rejected: ' + String(e).slice(0, 60);
        }
        ++tally.settled;
        if (problem) {
          ++tally.wrong;
          if (wrong.length < 10) wrong.push(kind + ' #' + i + ': ' + problem);
        }
      }
    };
    window.soak = { stats, wrong };
    Promise.all(Array.from({ length: inFlight }, loop)).then(
        () => post(JSON.stringify(['SoakDone', JSON.stringify({ stats, wrong, rejected })])));
    return true;)JS";

// A page keeps 64 messages of every kind in flight for a minute, thousands a second. Every
// message settles with its own reply, and the process stays whole and exits cleanly: the
// reply path may leave nothing behind that the script engine finds broken later, under
// load or at exit. The test runs in a child process, whose exit status is the verdict.
TEST_F(PageBridgeSoakTest, AMinuteOfSixtyFourMessagesInFlightSettlesEveryOneAndTheExitIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child makes a bundle of its own in its set-up and exits before removing it.
    ScopedTemporaryDirectoryVariable childsBundle;
    const auto soakThenExit = [this] {
        constexpr auto soakTime = std::chrono::seconds(60);
        constexpr int inFlight = 64;
        bridge->registerQuery("echo", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
            answer(JsonValue(std::get<std::string>(values[0])));
        });
        bridge->registerQuery("later", "n", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
            platform::dispatchMain([answer = std::move(answer), n = std::get<double>(values[0])] { answer(JsonValue(2 * n)); });
        });
        bridge->registerQuery("pooled", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
            platform::runOnPool([answer = std::move(answer), text = std::get<std::string>(values[0])] {
                answer(JsonValue(text));
            });
        });
        long pings = 0;
        bridge->registerNotification("Ping", "", [&](const KioskBridge::Values&) { ++pings; });
        std::optional<std::string> tally;
        bridge->registerNotification("SoakDone", "s", [&](const KioskBridge::Values& values) {
            tally = std::get<std::string>(values[0]);
        });
        open();

        const auto started = std::chrono::steady_clock::now();
        evaluate("const seconds = " + std::to_string(soakTime.count()) + ", inFlight = " + std::to_string(inFlight) +
                 ";\n" + soakScript);
        std::string failures;
        if (!waitFor([&] { return tally.has_value(); }, soakTime + generousLimit(std::chrono::seconds(60)))) {
            failures += "not every message settled: " + evaluate("return window.soak") + "\n";
        } else {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const auto result = JsonValue::parse(*tally);
            long total = 0;
            for (const auto& [kind, counts] : result.asObject().at("stats").asObject()) {
                const auto count = [&](const char* key) { return static_cast<long>(counts.asObject().at(key).asNumber()); };
                total += count("sent");
                if (count("sent") == 0) failures += kind + ": none sent\n";
                if (count("settled") != count("sent") || count("wrong") != 0) {
                    failures += kind + ": " + std::to_string(count("sent")) + " sent, " + std::to_string(count("settled")) +
                                " settled, " + std::to_string(count("wrong")) + " wrong\n";
                }
            }
            if (result.asObject().at("wrong").asArray().size() > 0) failures += "first wrong: " + *tally + "\n";
            if (pings == 0) failures += "no notification reached its handler\n";
            std::fprintf(stderr, "%ld messages in %.1f s (%.0f a second)\n", total, seconds,
                         static_cast<double>(total) / seconds);
        }
        std::fputs(failures.empty() ? "every message settled\n" : failures.c_str(), stderr);
        std::exit(failures.empty() ? 0 : 1);
    };
    EXPECT_EXIT(soakThenExit(), testing::ExitedWithCode(0), "every message settled");
}

}  // namespace
