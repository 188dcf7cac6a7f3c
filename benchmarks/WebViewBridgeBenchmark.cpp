// Round trips of the page bridge on the real web view: page script sends "getAppInfo"
// through KioskBridge (the page world's handler, the private element, the forwarder in
// the bridge's own script world, the native handler and back), and the same message to a
// bare reply handler that WebKit gives the page world directly on the same view, each
// time awaiting the reply before the next. Page timers are coarse (1 ms in WebKitGTK),
// so each round trip is timed natively as the interval between two successive arrivals
// of the page's messages, which spans exactly one whole round trip of the sequential
// loop. Runs on a private Xvfb display. --short: a few round trips of each.
#include "BenchmarkWebView.h"

#include "app/OmbrixCandidate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Each handler in turn, in blocks, so that both see the same conditions.
constexpr const char* measurement = R"JS(
    const { bridge, echo } = window.benchmarkHandlers;
    const message = JSON.stringify(['getAppInfo']);
    const run = async (handler, count, into) => {
      for (let i = 0; i < count; ++i) {
        const start = performance.now();
        const reply = await handler.postMessage(message);
        into.push(performance.now() - start);
        if (typeof reply !== 'string') throw new Error('no reply');
      }
    };
    await run(bridge, block, []);
    await run(echo, block, []);
    const times = { bridge: [], echo: [] };
    for (let i = 0; i < total / block; ++i) {
      await run(bridge, block, times.bridge);
      await run(echo, block, times.echo);
    }
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    return JSON.stringify({ bridge: sum(times.bridge), echo: sum(times.echo) });)JS";

using Clock = std::chrono::steady_clock;

// When each message arrived, and at which handler.
struct Arrivals {
    std::vector<std::pair<char, Clock::time_point>> marks;
    std::size_t warmUp = 0;
    void mark(char kind) { marks.emplace_back(kind, Clock::now()); }
    // Intervals between successive arrivals at the same handler (within a block of one
    // kind), after the warm-up blocks.
    std::vector<double> roundTrips(char kind) const {
        std::vector<double> result;
        for (std::size_t i = warmUp + 1; i < marks.size(); ++i) {
            if (marks[i].first != kind || marks[i - 1].first != kind) continue;
            result.push_back(std::chrono::duration<double, std::milli>(marks[i].second - marks[i - 1].second).count());
        }
        return result;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The bare reply handler: WebKit's own page-world handler, answering with the message.
gboolean echoMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Arrivals*>(data)->mark('e');
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    const int roundTrips = quick ? 20 : 1000;
    const int block = quick ? 10 : 100;

    Arrivals arrivals;
    arrivals.warmUp = static_cast<std::size_t>(2 * block);
    auto bridge = KioskBridge::create();
    bridge->registerQuery("getAppInfo", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        arrivals.mark('b');
        OmbrixCandidate::handleGetAppInfo(std::move(answer));
    });
    BenchmarkWebView web(bridge);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web.webView());
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echoMessage), &arrivals);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    // A handler of WebKit's own in the page world gives that world WebKit's namespace
    // object, and the bridge's handler becomes a property added to it, lost whenever the
    // garbage collector drops the object's wrapper. The page takes both at its start.
    WebKitUserScript* keep = webkit_user_script_new(
        "window.benchmarkHandlers = { bridge: window.webkit.messageHandlers.kioskBridge,"
        " echo: window.webkit.messageHandlers.echo };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, keep);
    webkit_user_script_unref(keep);
    // A new document, so that it has the echo handler and the script too.
    if (!web.load(std::nullopt)) {
        std::fprintf(stderr, "benchmark failed: the landing page did not load again\n");
        return 1;
    }

    std::string error;
    const std::string body = "const total = " + std::to_string(roundTrips) + "; const block = " + std::to_string(block) +
                             ";\n" + measurement;
    const auto result = web.run(body, std::chrono::seconds(120), &error);
    if (!result) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.c_str());
        return 1;
    }

    const auto pageTotals = nlohmann::json::parse(*result);
    const auto bridgeTimes = arrivals.roundTrips('b');
    const auto echoTimes = arrivals.roundTrips('e');
    const double bridgeMedian = percentile(bridgeTimes, 0.5), bridgeP99 = percentile(bridgeTimes, 0.99);
    const double echoMedian = percentile(echoTimes, 0.5), echoP99 = percentile(echoTimes, 0.99);
    std::printf("%d sequential round trips each from page script, %zu/%zu intervals timed (ms)\n", roundTrips,
                bridgeTimes.size(), echoTimes.size());
    std::printf("%-26s %8s %8s %14s\n", "handler", "median", "p99", "page mean");
    std::printf("%-26s %8.3f %8.3f %14.3f\n", "getAppInfo via KioskBridge", bridgeMedian, bridgeP99,
                pageTotals["bridge"].get<double>() / roundTrips);
    std::printf("%-26s %8.3f %8.3f %14.3f\n", "bare reply handler", echoMedian, echoP99,
                pageTotals["echo"].get<double>() / roundTrips);
    std::printf("ratio bridge/bare: median %.2f, p99 %.2f\n", bridgeMedian / echoMedian, bridgeP99 / echoP99);
    return 0;
}
