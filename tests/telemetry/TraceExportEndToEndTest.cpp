// The trace pipeline against a real HTTPS collector on 127.0.0.1, through the platform's
// HTTP client trusting the collector's own certificate.
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include "CollectorStandIn.h"
#include "ExportRequestDecoding.h"
#include "support/HeapInUse.h"
#include "support/OpenTelemetryManagerTesting.h"
#include "support/ProcessResources.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using NamesPerRequest = std::vector<Names>;

constexpr const char* tracesPath = "/telemetry/v1/traces";

// The resident set, once freed memory is handed back. Under a sanitizer, whose own
// bookkeeping (per-thread state kept after the thread ends, the quarantine of freed
// blocks) fills the resident set, its allocator's count of what is held instead.
std::size_t memoryHeld() {
    const std::size_t heap = heapBytesInUse();
    return heapIsASanitizersAllocator() ? heap : processResidentBytes();
}

OpenTelemetryManager& manager() { return OpenTelemetryManager::shared(); }

std::shared_ptr<platform::HttpClient> clientTrusting(const CollectorStandIn& collector,
                                                     platform::HttpClientOptions options = {}) {
    options.additionalTrustAnchors = collector.certificateFile();
    return platform::makeHttpClient(options);
}

class TraceExportEndToEndTest : public testing::Test {
protected:
    // Pipelines built from now on trust the collector's certificate (the first collector's by default).
    void usePipelines(std::chrono::milliseconds scheduleDelay, const CollectorStandIn* trusted = nullptr) {
        TracePipelineSettings settings;
        // The pipeline's own client options, with the collector's certificate trusted.
        settings.makeHttpClient = [target = trusted ? trusted : &collector](const platform::HttpClientOptions& options) {
            return clientTrusting(*target, options);
        };
        settings.batch.scheduleDelay = scheduleDelay;
        settings.exporter.timeout = 5s;
        settings.exporter.extraHeaders = platform::HttpHeaders{};
        OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    }
    void configure(const CollectorStandIn& target) { manager().configureEndpoint("127.0.0.1", target.port(), tracesPath); }
    void TearDown() override {
        manager().shutdown();
        OpenTelemetryManagerTesting::setPipelineSettings({});
        tracing::setGlobalTracerProvider(nullptr);
    }

    TemporaryBundle bundle;
    CollectorStandIn collector;
};

TEST_F(TraceExportEndToEndTest, CollectorReceivesAGzippedExportRequestWithTheHeaders) {
    usePipelines(60s);
    configure(collector);
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.type", "getAppInfo"}, {"kiosk.count", 2}});
    endSpan(span);
    manager().shutdown();

    ASSERT_EQ(collector.requests().size(), 1u);
    const auto received = collector.requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.scheme, "https");
    EXPECT_EQ(received.path, tracesPath);
    EXPECT_EQ(received.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(received.header("Content-Encoding"), "gzip");
    EXPECT_EQ(received.header("User-Agent"), "OmbrixCandidate-OTLP-Exporter/0.20.0");
    const auto decoded = decodeExportRequest(received.headers, received.body);
    ASSERT_TRUE(decoded.has_value());
    const auto& resourceSpans = decoded->resource_spans(0);
    EXPECT_EQ(resourceSpans.resource().attributes_size(), 5);
    EXPECT_EQ(resourceSpans.scope_spans(0).scope().name(), "ombrix-candidate");
    EXPECT_EQ(resourceSpans.scope_spans(0).scope().version(), "1.2.3");
    const auto& exported = resourceSpans.scope_spans(0).spans(0);
    EXPECT_EQ(exported.name(), "KioskBridge.Query");
    EXPECT_EQ(exported.attributes(0).value().string_value(), "getAppInfo");
    EXPECT_EQ(exported.attributes(1).value().int_value(), 2);
    EXPECT_EQ(exported.status().code(), 1);

    // Shut down: nothing more is recorded or sent.
    endSpan(startSpan("After.Shutdown"));
    manager().shutdown();
    EXPECT_EQ(collector.requests().size(), 1u);
}

TEST_F(TraceExportEndToEndTest, WhileTheCollectorAnswers500EveryRequestCarriesAllEarlierSpansAgain) {
    usePipelines(20ms);
    collector.failNextRequests(3, 500);
    configure(collector);
    for (const char* name : {"A", "B", "C"}) {
        const auto before = collector.requests().size();
        endSpan(startSpan(name));
        ASSERT_TRUE(collector.waitForRequests(before + 1));
    }
    endSpan(startSpan("D"));
    ASSERT_TRUE(collector.waitForRequests(4));
    manager().shutdown();
    EXPECT_EQ(collector.spanNamesPerRequest(),
              (NamesPerRequest{{"A"}, {"A", "B"}, {"A", "B", "C"}, {"A", "B", "C", "D"}}));
}

TEST_F(TraceExportEndToEndTest, AnotherEndpointDrainsTheOldCollectorFirst) {
    CollectorStandIn second;
    usePipelines(60s);
    configure(collector);
    endSpan(startSpan("Old.0"));
    endSpan(startSpan("Old.1"));
    usePipelines(60s, &second);
    configure(second);
    EXPECT_EQ(collector.spanNamesPerRequest(), (NamesPerRequest{{"Old.0", "Old.1"}}));
    EXPECT_TRUE(second.requests().empty());
    endSpan(startSpan("New.0"));
    manager().shutdown();
    EXPECT_EQ(second.spanNamesPerRequest(), (NamesPerRequest{{"New.0"}}));
    EXPECT_EQ(collector.requests().size(), 1u);
}

// A page that keeps many queries in flight while its checks name one server and then
// the other, hundreds of times: each change shuts the old pipeline down, and a pipeline
// that is shut down keeps no client, thread or socket, whatever spans it started are
// still open. Each span goes, when it ends, to the pipeline live then, so every span
// open across a change reaches the collector named after it.
TEST_F(TraceExportEndToEndTest, AlternatingEndpointsWithManySpansOpenKeepsNothingOfTheOldPipelines) {
    constexpr int changes = 300;
    constexpr std::size_t inFlight = 64;  // each lives across 16 changes
    constexpr int startedPerChange = 4;
    CollectorStandIn second;
    const CollectorStandIn* collectors[] = {&collector, &second};
    std::map<const CollectorStandIn*, Names> expected;
    const CollectorStandIn* live = nullptr;
    const auto pointAt = [&](int change) {
        live = collectors[change % 2];
        usePipelines(60s, live);
        configure(*live);
    };
    // Both collectors once, each with a span sent: whatever the process sets up once for
    // TLS and for its first connections is in place before the measuring starts.
    for (int change = 0; change < 2; ++change) {
        pointAt(change);
        endSpan(startSpan("Warm." + std::to_string(change)));
        expected[live].push_back("Warm." + std::to_string(change));
    }
    pointAt(2);
    ASSERT_TRUE(second.waitForRequests(1));
    const std::size_t threadsBefore = processThreadCount();
    const std::size_t descriptorsBefore = processDescriptorCount();
    const std::size_t memoryBefore = memoryHeld();

    std::deque<std::pair<std::string, tracing::SpanPtr>> open;
    std::vector<std::pair<std::string, tracing::SpanPtr>> openToTheEnd;
    for (int change = 3; change < 3 + changes; ++change) {
        pointAt(change);
        while (open.size() > inFlight - startedPerChange) {
            endSpan(open.front().second);
            expected[live].push_back(open.front().first);
            open.pop_front();
        }
        for (int i = 0; i < startedPerChange; ++i) {
            const std::string name = "Query." + std::to_string(change) + "." + std::to_string(i);
            open.emplace_back(name, startSpan(name));
        }
        // And one that stays open to the end, across every change after it.
        const std::string name = "Long." + std::to_string(change);
        openToTheEnd.emplace_back(name, startSpan(name));
    }
    pointAt(3 + changes);
    for (auto& [name, span] : open) {
        endSpan(span);
        expected[live].push_back(name);
    }
    for (auto& [name, span] : openToTheEnd) {
        endSpan(span);
        expected[live].push_back(name);
    }

    // The collectors' threads for the old clients' connections end once those are closed;
    // GLib's worker pool (TLS handshakes run there) may keep a few idle threads a while.
    const bool threadsBack = waitFor([&] { return processThreadCount() <= threadsBefore + 6; }, generousLimit(20s));
    EXPECT_TRUE(threadsBack) << processThreadCount() << " threads, " << threadsBefore << " before";
    const bool descriptorsBack =
        waitFor([&] { return processDescriptorCount() <= descriptorsBefore + 6; }, generousLimit(20s));
    EXPECT_TRUE(descriptorsBack) << processDescriptorCount() << " descriptors, " << descriptorsBefore << " before";
    const std::size_t memoryAfter = memoryHeld();
    const std::size_t grown = memoryAfter > memoryBefore ? memoryAfter - memoryBefore : 0;
    EXPECT_LT(grown, 32u * 1024 * 1024) << "the memory held grew by " << grown / (1024 * 1024) << " MiB";

    manager().shutdown();
    for (const CollectorStandIn* target : collectors) {
        Names received;
        for (auto& names : target->spanNamesPerRequest()) received.insert(received.end(), names.begin(), names.end());
        std::sort(received.begin(), received.end());
        Names sent = expected[target];
        std::sort(sent.begin(), sent.end());
        Names missing;
        Names unexpected;
        std::set_difference(sent.begin(), sent.end(), received.begin(), received.end(), std::back_inserter(missing));
        std::set_difference(received.begin(), received.end(), sent.begin(), sent.end(), std::back_inserter(unexpected));
        EXPECT_TRUE(missing.empty() && unexpected.empty())
            << (target == &collector ? "first" : "second") << " collector: " << missing.size() << " of "
            << sent.size() << " spans missing (" << (missing.empty() ? "" : missing.front()) << "...), "
            << unexpected.size() << " unexpected";
        EXPECT_EQ(received.size(), sent.size());
    }
}

// A telemetry endpoint that moved answers with a redirect: the exporter follows it with
// the same request, so each span reaches the collector once and nothing piles up.
TEST_F(TraceExportEndToEndTest, AnEndpointBehindA307Or308GetsEachSpanOnce) {
    for (int status : {307, 308}) {
        CollectorStandIn moved;
        moved.moveTo(status, "/moved/v1/traces");
        usePipelines(20ms, &moved);
        configure(moved);
        endSpan(startSpan("A"));
        ASSERT_TRUE(moved.waitForRequests(2)) << status;
        endSpan(startSpan("B"));
        ASSERT_TRUE(moved.waitForRequests(4)) << status;
        manager().shutdown();

        const auto requests = moved.requests();
        const auto names = moved.spanNamesPerRequest();
        ASSERT_EQ(requests.size(), 4u) << status;
        EXPECT_EQ(requests[0].path, tracesPath);
        EXPECT_EQ(requests[1].path, "/moved/v1/traces");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].header("Content-Encoding"), "gzip");
        EXPECT_EQ(names[1], Names{"A"}) << status;
        EXPECT_EQ(names[3], Names{"B"}) << status;
    }
}

// The exporter on its own: a reply that misses the time-out is a failed batch, and a
// late failure (here the end of the request's own time-out) puts its spans back for the
// next request.
TEST_F(TraceExportEndToEndTest, ALateFailedReplySendsTheSpansAgain) {
    auto url = platform::Url::parse("https://127.0.0.1:" + std::to_string(collector.port()) + tracesPath);
    ASSERT_TRUE(url.has_value());
    // The exporter's own time-out leaves room for a slow handshake (an instrumented build on a
    // loaded machine); the stalled request's time-out is the short one its export asks for.
    telemetry::OtlpHttpTraceExporterSettings settings;
    settings.timeout = 10s;
    settings.extraHeaders = platform::HttpHeaders{};
    telemetry::OtlpHttpTraceExporter exporter(*url, makeTelemetryResource("1.2.3"), clientTrusting(collector), settings);
    auto span = [](const char* name) {
        tracing::SpanData data;
        data.name = name;
        data.scope = {"ombrix-candidate", "1.2.3"};
        return std::vector<tracing::SpanData>{data};
    };

    collector.setStalling(true);
    EXPECT_EQ(exporter.exportSpans(span("A"), 300ms), telemetry::ExportResult::Failure);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (exporter.pendingSpanCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(exporter.pendingSpanCount(), 1u);

    collector.setStalling(false);
    EXPECT_EQ(exporter.exportSpans(span("B"), 30s), telemetry::ExportResult::Success);
    // Whether the stalled request reached the collector before its time-out depends on
    // the machine's load; what matters is that A travels again, before B.
    const auto requests = collector.spanNamesPerRequest();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), (std::vector<std::string>{"A", "B"}));
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_EQ(requests[i], (std::vector<std::string>{"A"}));
    EXPECT_EQ(exporter.pendingSpanCount(), 0u);
}

// The system's trust decides: a collector whose certificate nobody vouches for gets nothing.
TEST_F(TraceExportEndToEndTest, AnUntrustedCollectorIsAnOrdinaryExportFailure) {
    auto url = platform::Url::parse("https://127.0.0.1:" + std::to_string(collector.port()) + tracesPath);
    ASSERT_TRUE(url.has_value());
    telemetry::OtlpHttpTraceExporterSettings settings;
    settings.extraHeaders = platform::HttpHeaders{};
    telemetry::OtlpHttpTraceExporter exporter(*url, makeTelemetryResource("1.2.3"), platform::makeHttpClient(), settings);
    tracing::SpanData data;
    data.name = "A";
    EXPECT_EQ(exporter.exportSpans({data}, 30s), telemetry::ExportResult::Failure);
    EXPECT_EQ(exporter.pendingSpanCount(), 1u);
    EXPECT_TRUE(collector.requests().empty());
}

}  // namespace
