/*
 * Measures the trace pipeline's costs with Google Benchmark. One benchmark times a span's start
 * and end while a live pipeline exports to a client that answers in place. The other two time the
 * protobuf encoding of a 512-span batch, alone and followed by gzip. The batch benchmarks build
 * their resource and spans before the timed loop, so only encoding and compression are measured.
 */
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/Gzip.h"
#include "telemetry/export/OtlpTraceEncoding.h"

#include "support/OpenTelemetryManagerTesting.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>

namespace {

// Answers every request at once with 200, so the pipeline never waits on a network.
class AnsweringHttpClient final : public platform::HttpClient {
public:
    // Completes inside send with status 200, an empty body and the request's URL, so every export
    // finishes before send returns.
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        completion(platform::HttpResponse{.statusCode = 200, .headers = {}, .body = {}, .url = request.url});
    }
};

// startSpan + endSpan with a live pipeline (the application's batch settings): what a
// component pays per span, which is only the enqueue. The first thread builds the
// pipeline before any thread starts measuring and shuts it down after all have stopped.
void BM_StartEndSpanWithLivePipeline(benchmark::State& state) {
    // Static so that every benchmark thread sees the one bundle; only thread 0 creates and resets
    // it.
    static std::unique_ptr<TemporaryBundle> bundle;
    auto& manager = OpenTelemetryManager::shared();
    if (state.thread_index() == 0) {
        bundle = std::make_unique<TemporaryBundle>();
        TracePipelineSettings settings;
        // The pipeline gets its HTTP clients from this factory, so exports reach
        // AnsweringHttpClient and never the network.
        settings.makeHttpClient = [](const platform::HttpClientOptions&) { return std::make_shared<AnsweringHttpClient>(); };
        settings.exporter.extraHeaders = platform::HttpHeaders{};
        OpenTelemetryManagerTesting::setPipelineSettings(settings);
        manager.configureEndpoint("exam.test", 443, "/telemetry/v1/traces");
    }
    for (auto _ : state) {
        // Each span carries one string attribute and one integer attribute. Only this start and
        // end pair is timed per iteration.
        auto span = startSpan("KioskBridge.Query", {{"kiosk.query.type", "getAppInfo"}, {"kiosk.query.args", 0}});
        endSpan(span);
        benchmark::DoNotOptimize(span);
    }
    if (state.thread_index() == 0) {
        // Teardown runs in the reverse order of setup and leaves no pipeline, settings or global
        // tracer provider behind for later benchmarks.
        manager.shutdown();
        OpenTelemetryManagerTesting::setPipelineSettings({});
        tracing::setGlobalTracerProvider(nullptr);
        bundle.reset();
    }
}
// Runs once with one thread and once with four, so contention on the enqueue shows.
BENCHMARK(BM_StartEndSpanWithLivePipeline)->Threads(1)->Threads(4);

// Builds count spans, each 1.5 ms long (1'500'000 ns), with alternating names and a pid of 4000 +
// i. For example, count 3 gives pids 4000, 4001 and 4002, named StartLoaderProcess, Query and
// StartLoaderProcess.
std::vector<tracing::SpanData> typicalBatch(std::size_t count) {
    std::vector<tracing::SpanData> spans;
    for (std::size_t i = 0; i < count; ++i) {
        tracing::SpanData span;
        span.traceId = tracing::newTraceId();
        span.spanId = tracing::newSpanId();
        span.name = i % 2 ? "KioskBridge.Query" : "MonitoringService.StartLoaderProcess";
        span.startUnixNanos = tracing::unixNanosNow();
        span.endUnixNanos = span.startUnixNanos + 1'500'000;
        span.attributes = {{"kiosk.query.type", "getAppInfo"},
                           {"kiosk.query.payload", R"(["getAppInfo"])"},
                           {"kiosk.query.response", R"({"version":"1.0.0","minServerVersion":"1.0.0"})"},
                           {"loader.has_token", true},
                           {"loader.pid", static_cast<std::int64_t>(4000 + i)}};
        span.status = tracing::StatusCode::Ok;
        span.scope = {"ombrix-candidate", "1.0.0"};
        spans.push_back(std::move(span));
    }
    return spans;
}

// The protobuf body of one full batch.
void BM_Encode512SpanBatch(benchmark::State& state) {
    const auto resource = makeTelemetryResource("1.0.0");
    const auto spans = typicalBatch(512);
    for (auto _ : state) {
        auto body = telemetry::encodeExportTraceRequest(resource, spans);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_Encode512SpanBatch)->Unit(benchmark::kMicrosecond);

// Encode + gzip of one full batch: the exporter's work per request.
void BM_EncodeAndGzip512SpanBatch(benchmark::State& state) {
    const auto resource = makeTelemetryResource("1.0.0");
    const auto spans = typicalBatch(512);
    // These hold the sizes from the last iteration only and are reported once after the loop, so
    // the compression ratio can be read beside the time.
    std::size_t plain = 0;
    std::size_t compressed = 0;
    for (auto _ : state) {
        auto body = telemetry::encodeExportTraceRequest(resource, spans);
        auto gzipped = telemetry::gzipCompress(body);
        plain = body.size();
        // A failed compression is reported as 0 gzip bytes.
        compressed = gzipped ? gzipped->size() : 0;
        benchmark::DoNotOptimize(gzipped);
    }
    state.counters["body_bytes"] = static_cast<double>(plain);
    state.counters["gzip_bytes"] = static_cast<double>(compressed);
}
BENCHMARK(BM_EncodeAndGzip512SpanBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
