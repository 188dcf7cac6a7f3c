#include "app/OmbrixCandidate.h"
#include "telemetry/SpanHelpers.h"

#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

namespace {

// Parse + dispatch + encode of one "getAppInfo" message, reply included.
void BM_GetAppInfoDispatch(benchmark::State& state) {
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
