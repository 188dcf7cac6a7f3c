#include "app/OmbrixCandidate.h"
#include "devices/KeyboardBridge.h"
#include "platform/core/KeyboardPlatform.h"
#include "telemetry/SpanHelpers.h"

#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

namespace {

// The bridge's keyboard attach selects the exam's layout; the built-in stand-in has no
// layout installed, so it would log an error on every attach. These sources have the
// standard layouts, and the preferences live in memory.
class BenchmarkKeyboard {
public:
    BenchmarkKeyboard() {
        for (const auto& layout : KeyboardBridge::allowedLayouts())
            if (!layout.isCustom) sources_.install(layout.ids.front(), true);
        platform::setKeyboardPlatform(&platform_);
    }
    BenchmarkKeyboard(const BenchmarkKeyboard&) = delete;
    BenchmarkKeyboard& operator=(const BenchmarkKeyboard&) = delete;

private:
    platform::InMemoryInputSources sources_;
    platform::InMemoryPreferenceDomains preferences_;
    platform::UserDefaultsSuites suites_{preferences_};
    platform::NoInputMenu menu_;
    platform::KeyboardPlatform platform_{&sources_, &preferences_, &suites_, &menu_};
};

// Parse + dispatch + encode of one "getAppInfo" message, reply included.
void BM_GetAppInfoDispatch(benchmark::State& state) {
    // Kept for the process: the keyboard bridge's state outlives each bridge made here.
    static BenchmarkKeyboard keyboard;
    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    auto bridge = OmbrixCandidate::makeKioskBridge();
    std::optional<std::string> reply;
    for (auto _ : state) {
        bridge->didReceiveScriptMessage(true, std::string(R"(["getAppInfo"])"),
                                        [&](std::optional<std::string> text) { reply = std::move(text); });
        mainLoop.loop().runUntilIdle();
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetAppInfoDispatch);

// startSpan + endSpan before any pipeline exists (the tracer records nothing).
void BM_StartEndSpanWithoutPipeline(benchmark::State& state) {
    for (auto _ : state) {
        auto span = startSpan("KioskBridge.Query", {{"kiosk.query.type", "getAppInfo"}});
        endSpan(span);
        benchmark::DoNotOptimize(span);
    }
}
BENCHMARK(BM_StartEndSpanWithoutPipeline);

}  // namespace

BENCHMARK_MAIN();
