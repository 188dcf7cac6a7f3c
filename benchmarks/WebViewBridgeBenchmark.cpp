// Round trips of the page bridge on the real web view: page script sends "getAppInfo"
// through KioskBridge, and the same message to a bare echo handler on the same web view
// and message channel, each time awaiting the reply before the next. Page timers are
// coarse (1 ms in WebKitGTK), so each round trip is timed natively as the interval
// between two successive arrivals of the page's messages, which spans exactly one whole
// round trip of the sequential loop. Runs on a private Xvfb display.
#include "app/OmbrixCandidate.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/gtk/GtkNativeView.h"
#include "session/AppAuthWKSchemeHandler.h"
#include "support/TestEnvironment.h"
#include "webview/KioskWebView.h"

#include "support/XvfbDisplay.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

constexpr int roundTrips = 1000;

// Each handler in turn, in blocks, so that both see the same conditions.
constexpr const char* measurement = R"JS(
    const bridge = window.webkit.messageHandlers.kioskBridge;
    const echo = window.webkit.messageHandlers.echo;
    const message = JSON.stringify(['getAppInfo']);
    const run = async (handler, count, into) => {
      for (let i = 0; i < count; ++i) {
        const start = performance.now();
        const reply = await handler.postMessage(message);
        into.push(performance.now() - start);
        if (typeof reply !== 'string') throw new Error('no reply');
      }
    };
    await run(bridge, 100, []);
    await run(echo, 100, []);
    const times = { bridge: [], echo: [] };
    for (let block = 0; block < total / 100; ++block) {
      await run(bridge, 100, times.bridge);
      await run(echo, 100, times.echo);
    }
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    return JSON.stringify({ bridge: sum(times.bridge), echo: sum(times.echo) });)JS";

using Clock = std::chrono::steady_clock;

// When each message arrived, and at which handler.
struct Arrivals {
    std::vector<std::pair<char, Clock::time_point>> marks;
    void mark(char kind) { marks.emplace_back(kind, Clock::now()); }
    // Intervals between successive arrivals at the same handler (within a block of one
    // kind), after the warm-up blocks.
    std::vector<double> roundTrips(char kind) const {
        constexpr std::size_t warmUp = 200;
        std::vector<double> result;
        for (std::size_t i = warmUp + 1; i < marks.size(); ++i) {
            if (marks[i].first != kind || marks[i - 1].first != kind) continue;
            result.push_back(std::chrono::duration<double, std::milli>(marks[i].second - marks[i - 1].second).count());
        }
        return result;
    }
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main() {
    XvfbDisplay display;
    gtk_init(nullptr, nullptr);
    platform::GLibEventLoop loop;
    platform::setMainEventLoop(&loop);
    TemporaryBundle bundle;
    for (const char* name : {"landing-page.html", "AppAuth.js"}) {
        std::filesystem::copy_file(std::filesystem::path(OMBRIX_BUNDLE_RESOURCES) / name,
                                   bundle.root() / "Contents" / "Resources" / name);
    }

    Arrivals arrivals;
    auto bridge = KioskBridge::create();
    bridge->registerQuery("getAppInfo", "", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        arrivals.mark('b');
        OmbrixCandidate::handleGetAppInfo(std::move(answer));
    });
    // Made as the application makes it, plus the echo handler.
    KioskWebView host(bridge, platform::webViewBackend(), [](KioskWebView::ContextProvider provider) {
        return std::make_shared<AppAuthWKSchemeHandler>(std::move(provider));
    });
    auto coordinator = host.makeCoordinator();
    auto view = host.makeNSView({coordinator});
    // The bare handler: the reply is the message itself, nothing in between.
    view->webView().configuration().userContentController().addScriptMessageHandlerWithReply(
        [&](const platform::ScriptMessage& message, platform::ScriptMessageReply reply) {
            arrivals.mark('e');
            reply(message.body);
        },
        "echo");

    auto content = view->webView().makeHostedView(nullptr);
    auto* webView = WEBKIT_WEB_VIEW(dynamic_cast<platform::GtkNativeView&>(*content).widget());
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
    gtk_widget_show_all(window);

    // A new document, so that it has the echo handler too.
    loop.runUntil([&] { return !webkit_web_view_is_loading(webView) && webkit_web_view_get_uri(webView); },
                  std::chrono::seconds(20));
    webkit_web_view_reload(webView);
    loop.runUntil([&] { return !webkit_web_view_is_loading(webView); }, std::chrono::seconds(20));

    struct Outcome {
        bool done = false;
        std::string json;
        std::string error;
    } outcome;
    const std::string body = "const total = " + std::to_string(roundTrips) + ";\n" + measurement;
    webkit_web_view_call_async_javascript_function(
        webView, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                outcome->error = error->message;
                g_error_free(error);
            } else {
                char* text = jsc_value_to_string(value);
                outcome->json = text;
                g_free(text);
                g_object_unref(value);
            }
            outcome->done = true;
        },
        &outcome);
    if (!loop.runUntil([&] { return outcome.done; }, std::chrono::seconds(120)) || !outcome.error.empty()) {
        std::fprintf(stderr, "benchmark failed: %s\n", outcome.error.c_str());
        return 1;
    }

    const auto pageTotals = nlohmann::json::parse(outcome.json);
    const auto bridgeTimes = arrivals.roundTrips('b');
    const auto echoTimes = arrivals.roundTrips('e');
    const double bridgeMedian = percentile(bridgeTimes, 0.5), bridgeP99 = percentile(bridgeTimes, 0.99);
    const double echoMedian = percentile(echoTimes, 0.5), echoP99 = percentile(echoTimes, 0.99);
    std::printf("%d sequential round trips each from page script, %zu/%zu intervals timed (ms)\n", roundTrips,
                bridgeTimes.size(), echoTimes.size());
    std::printf("%-26s %8s %8s %14s\n", "handler", "median", "p99", "page mean");
    std::printf("%-26s %8.3f %8.3f %14.3f\n", "getAppInfo via KioskBridge", bridgeMedian, bridgeP99,
                pageTotals["bridge"].get<double>() / roundTrips);
    std::printf("%-26s %8.3f %8.3f %14.3f\n", "bare echo", echoMedian, echoP99,
                pageTotals["echo"].get<double>() / roundTrips);
    std::printf("ratio bridge/echo: median %.2f, p99 %.2f\n", bridgeMedian / echoMedian, bridgeP99 / echoP99);

    gtk_widget_destroy(window);
    platform::setMainEventLoop(nullptr);
    return 0;
}
