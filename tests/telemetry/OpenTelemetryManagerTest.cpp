#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"
#include "telemetry/TelemetryEndpoint.h"
#include "telemetry/TelemetryResource.h"

#include "ExportRequestDecoding.h"
#include "RecordingHttpClient.h"
#include "support/HeapInUse.h"
#include "support/OpenTelemetryManagerTesting.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr const char* tracesPath = "/telemetry/v1/traces";

OpenTelemetryManager& manager() { return OpenTelemetryManager::shared(); }

// The shared manager building its pipelines on recording clients, with short delays.
class OpenTelemetryManagerTest : public testing::Test {
protected:
    void SetUp() override { useRecordingPipelines(20ms); }
    // Pipelines built from now on send to a new recording client each.
    void useRecordingPipelines(std::chrono::milliseconds scheduleDelay, std::chrono::milliseconds exporterTimeout = 2s) {
        TracePipelineSettings settings;
        settings.makeHttpClient = [this](const platform::HttpClientOptions&) {
            auto client = std::make_shared<RecordingHttpClient>();
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            return client;
        };
        settings.batch.scheduleDelay = scheduleDelay;
        settings.exporter.timeout = exporterTimeout;
        settings.exporter.extraHeaders = platform::HttpHeaders{};
        OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    }
    void TearDown() override {
        manager().shutdown();
        OpenTelemetryManagerTesting::setPipelineSettings({});
        tracing::setGlobalTracerProvider(nullptr);
    }

    std::vector<std::shared_ptr<RecordingHttpClient>> clients() {
        std::lock_guard lock(mutex_);
        return clients_;
    }
    std::shared_ptr<RecordingHttpClient> client(std::size_t index) { return clients().at(index); }
    static void endSpanNamed(const std::string& name) { endSpan(startSpan(name)); }
    // The span names of every request the client received, in order.
    static Names sentSpanNames(const RecordingHttpClient& client) {
        Names names;
        for (const auto& request : client.requests()) {
            auto decoded = decodeExportRequest(request);
            if (!decoded) return {"<undecodable>"};
            for (auto& name : spanNames(*decoded)) names.push_back(name);
        }
        return names;
    }

    TemporaryBundle bundle;
    platform::LogCapture log;

    // Sets the pipeline up with `settings` and a collector that answers every request
    // with 500, and returns the client that pipeline was built with.
    std::shared_ptr<RecordingHttpClient> configureFailingCollector(TracePipelineSettings settings) {
        settings.makeHttpClient = [this](const platform::HttpClientOptions&) {
            auto failing = std::make_shared<RecordingHttpClient>(500);
            std::lock_guard lock(failingMutex_);
            failing_ = failing;
            return failing;
        };
        settings.exporter.extraHeaders = platform::HttpHeaders{};
        OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
        manager().configureEndpoint("exam.test", 443, tracesPath);
        std::lock_guard lock(failingMutex_);
        return failing_;
    }

private:
    std::mutex failingMutex_;
    std::shared_ptr<RecordingHttpClient> failing_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<RecordingHttpClient>> clients_;
};

TEST_F(OpenTelemetryManagerTest, BeforeAnyEndpointSpansRecordNothingAndNoPipelineIsBuilt) {
    auto span = startSpan("KioskBridge.Query", {{"kiosk.query.type", "getAppInfo"}});
    EXPECT_FALSE(span->isRecording());
    endSpan(span);
    EXPECT_TRUE(clients().empty());
    EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint().has_value());
}

TEST_F(OpenTelemetryManagerTest, SameEndpointTwiceBuildsOnePipeline) {
    manager().configureEndpoint("exam.test", 443, tracesPath);
    manager().configureEndpoint("exam.test", 443, tracesPath);
    EXPECT_EQ(clients().size(), 1u);
    EXPECT_EQ(OpenTelemetryManagerTesting::currentEndpoint(), "https://exam.test:443/telemetry/v1/traces");

    endSpanNamed("A.One");
    ASSERT_TRUE(client(0)->waitForRequests(1));
    EXPECT_EQ(client(0)->requests()[0].url.absoluteString(), "https://exam.test:443/telemetry/v1/traces");
    EXPECT_EQ(sentSpanNames(*client(0)), Names{"A.One"});
}

TEST_F(OpenTelemetryManagerTest, ExportedSpansCarryTheResourceScopeStatusAndErrorAttributes) {
    // Both spans go out in the shutdown's one export, however slowly this test runs.
    useRecordingPipelines(60s);
    manager().configureEndpoint("exam.test", 8443, tracesPath);
    endSpanNamed("A.Plain");
    auto failed = startSpan("A.Failed", {{"kiosk.query.type", "checkServerURL"}});
    recordError(failed, platform::Error("NSURLErrorDomain", -1001, "The request timed out."), "kiosk");
    endSpan(failed);
    manager().shutdown();

    ASSERT_EQ(client(0)->requestCount(), 1u);
    auto request = decodeExportRequest(client(0)->requests()[0]);
    ASSERT_TRUE(request.has_value());
    const auto& resourceSpans = request->resource_spans(0);
    std::map<std::string, std::string> resource;
    for (const auto& pair : resourceSpans.resource().attributes()) resource[pair.key()] = pair.value().string_value();
    EXPECT_EQ(resource, (std::map<std::string, std::string>{{"service.name", "ombrix-candidate"},
                                                            {"service.version", "1.2.3"},
                                                            {"service.namespace", "ombrix"},
                                                            {"service.instance.id", telemetryInstanceId()},
                                                            {"deployment.environment", "production"}}));
    ASSERT_EQ(resourceSpans.scope_spans_size(), 1);
    EXPECT_EQ(resourceSpans.scope_spans(0).scope().name(), "ombrix-candidate");
    EXPECT_EQ(resourceSpans.scope_spans(0).scope().version(), "1.2.3");

    const auto& spans = resourceSpans.scope_spans(0).spans();
    ASSERT_EQ(spans.size(), 2);
    EXPECT_EQ(spans[0].status().code(), 1);
    EXPECT_EQ(spans[1].status().code(), 2);
    EXPECT_EQ(spans[1].status().message(), "The request timed out.");
    std::map<std::string, std::string> attributes;
    for (const auto& pair : spans[1].attributes()) attributes[pair.key()] = pair.value().string_value();
    EXPECT_EQ(attributes["kiosk.error"], "The request timed out.");
    EXPECT_EQ(attributes["kiosk.error_type"], "PlatformError");
    EXPECT_EQ(spans[1].kind(), 1);
    EXPECT_TRUE(spans[1].parent_span_id().empty());
}

TEST_F(OpenTelemetryManagerTest, ServerUrlsGiveTheirPortOr443WhateverTheScheme) {
    struct Case {
        const char* serverUrl;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"http://exam.test/check", "https://exam.test:443/telemetry/v1/traces"},
        {"https://exam.test/check", "https://exam.test:443/telemetry/v1/traces"},
        {"https://exam.test:8443/check", "https://exam.test:8443/telemetry/v1/traces"},
        {"http://exam.test:80", "https://exam.test:80/telemetry/v1/traces"},
        {"mailto:someone@exam.test", std::nullopt},
    };
    for (const auto& [serverUrl, endpoint] : cases) {
        auto url = platform::Url::parse(serverUrl);
        ASSERT_TRUE(url.has_value()) << serverUrl;
        auto parts = telemetryEndpointParts(*url);
        ASSERT_EQ(parts.has_value(), endpoint.has_value()) << serverUrl;
        if (!parts) continue;
        manager().configureEndpoint(parts->host, parts->port, parts->path);
        EXPECT_EQ(OpenTelemetryManagerTesting::currentEndpoint(), endpoint) << serverUrl;
    }
}

TEST_F(OpenTelemetryManagerTest, AnotherEndpointDrainsTheOldPipelineFirst) {
    // A long schedule delay: nothing leaves a pipeline before it is shut down.
    useRecordingPipelines(60s);
    manager().configureEndpoint("old.test", 443, tracesPath);
    auto openAcrossTheChange = startSpan("Old.StillOpen");
    for (int i = 0; i < 3; ++i) endSpanNamed("Old." + std::to_string(i));
    // Whatever the old pipeline still holds goes to the old endpoint during the change.
    manager().configureEndpoint("new.test", 443, tracesPath);
    EXPECT_EQ(sentSpanNames(*client(0)), (Names{"Old.0", "Old.1", "Old.2"}));
    EXPECT_EQ(client(0)->requestCount(), 1u);

    endSpanNamed("New.0");
    // A span started on the old pipeline and ending after the change goes to the new one.
    endSpan(openAcrossTheChange);
    EXPECT_EQ(client(1)->requestCount(), 0u);
    manager().shutdown();
    EXPECT_EQ(sentSpanNames(*client(1)), (Names{"New.0", "Old.StillOpen"}));
    EXPECT_EQ(sentSpanNames(*client(0)), (Names{"Old.0", "Old.1", "Old.2"}));
    EXPECT_EQ(client(0)->requests()[0].url.host(), "old.test");
    EXPECT_EQ(client(1)->requests()[0].url.host(), "new.test");
}

// Whatever pipelines came and went while a span was open, it ends into the one live when
// it ends, and records nothing when none is.
TEST_F(OpenTelemetryManagerTest, ASpanEndsIntoThePipelineLiveWhenItEnds) {
    useRecordingPipelines(60s);
    // Each step changes the pipeline (a host, "::1" that makes no URL, or a shutdown);
    // the span opened after one step ends after the next.
    struct Step {
        std::optional<std::string> host;  // absent: shut down
        std::optional<std::size_t> client;  // the client of the pipeline live after the step
    };
    const Step steps[] = {{"a.test", 0}, {"b.test", 1}, {"a.test", 2}, {"::1", std::nullopt},
                          {"b.test", 3}, {std::nullopt, std::nullopt}, {"a.test", 4}, {"b.test", 5}};
    std::map<std::size_t, Names> expected;
    tracing::SpanPtr open;
    std::string openName;
    tracing::SpanPtr acrossEverything;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].host) {
            manager().configureEndpoint(*steps[i].host, 443, tracesPath);
        } else {
            manager().shutdown();
        }
        if (open) {
            const bool recording = open->isRecording();
            endSpan(open);
            if (recording && steps[i].client) expected[*steps[i].client].push_back(openName);
        }
        openName = "Across." + std::to_string(i);
        open = startSpan(openName);
        EXPECT_EQ(open->isRecording(), steps[i].client.has_value()) << i;
        if (i == 0) acrossEverything = startSpan("Across.Everything");
    }
    manager().configureEndpoint("c.test", 443, tracesPath);
    manager().configureEndpoint("d.test", 443, tracesPath);
    endSpan(open);
    endSpan(acrossEverything);
    expected[7] = {openName, "Across.Everything"};
    manager().shutdown();

    ASSERT_EQ(clients().size(), 8u);
    for (std::size_t index = 0; index < clients().size(); ++index) {
        EXPECT_EQ(sentSpanNames(*client(index)), expected[index]) << "client " << index;
    }
}

// A span that another thread ends while a rebuild waits for the old collector is not
// lost: the rebuild hands it to the new pipeline, after the old one sent what it held.
TEST_F(OpenTelemetryManagerTest, ASpanEndedOnAnotherThreadDuringARebuildGoesToTheNewPipeline) {
    useRecordingPipelines(60s);
    manager().configureEndpoint("old.test", 443, tracesPath);
    auto open = startSpan("Other.EndsDuringTheRebuild");
    endSpanNamed("Old.Queued");
    client(0)->holdReplies();
    auto rebuild = std::async(std::launch::async, [] { manager().configureEndpoint("new.test", 443, tracesPath); });
    // The rebuild is now sending what the old pipeline held and waits for the reply.
    ASSERT_TRUE(client(0)->waitForRequests(1));
    std::async(std::launch::async, [&open] { endSpan(open); }).get();
    client(0)->releaseReplies(200);
    rebuild.get();
    manager().shutdown();

    EXPECT_EQ(sentSpanNames(*client(0)), Names{"Old.Queued"});
    EXPECT_EQ(sentSpanNames(*client(1)), Names{"Other.EndsDuringTheRebuild"});
}

// A pipeline that was replaced or shut down lets go of its client (and with it the
// client's thread and sockets) at once, however many of its spans are still open.
TEST_F(OpenTelemetryManagerTest, AnEndedPipelineLetsGoOfItsClientWhileItsSpansAreOpen) {
    std::mutex mutex;
    std::vector<std::weak_ptr<RecordingHttpClient>> made;
    TracePipelineSettings settings;
    settings.makeHttpClient = [&](const platform::HttpClientOptions&) {
        auto client = std::make_shared<RecordingHttpClient>();
        std::lock_guard lock(mutex);
        made.push_back(client);
        return client;
    };
    settings.batch.scheduleDelay = 60s;
    settings.exporter.extraHeaders = platform::HttpHeaders{};
    OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    const auto alive = [&] {
        std::lock_guard lock(mutex);
        return std::count_if(made.begin(), made.end(), [](const auto& client) { return !client.expired(); });
    };

    std::vector<tracing::SpanPtr> open;
    for (int change = 0; change < 20; ++change) {
        manager().configureEndpoint(change % 2 == 0 ? "a.test" : "b.test", 443, tracesPath);
        for (int i = 0; i < 3; ++i) open.push_back(startSpan("Open"));
        endSpanNamed("Ended");
        EXPECT_EQ(alive(), 1) << change;
    }
    manager().shutdown();
    EXPECT_EQ(alive(), 0);
    for (auto& span : open) endSpan(span);
}

TEST_F(OpenTelemetryManagerTest, SpansBeyondAFullQueueAreLost) {
    manager().configureEndpoint("exam.test", 443, tracesPath);
    client(0)->holdReplies();
    endSpanNamed("First");
    ASSERT_TRUE(client(0)->waitForRequests(1));
    // The worker waits for the first reply; meanwhile the queue fills up to its 2048.
    for (int i = 0; i < 2048 + 10; ++i) endSpanNamed("S" + std::to_string(i));
    client(0)->releaseReplies(200);
    manager().shutdown();

    const auto names = sentSpanNames(*client(0));
    ASSERT_EQ(names.size(), 1u + 2048u);
    EXPECT_EQ(names[1], "S0");
    EXPECT_EQ(names.back(), "S2047");
    // The worker sends at most the one batch of 512 it may have started; the shutdown
    // sends the rest in batches of 512 too.
    EXPECT_GE(client(0)->requestCount(), 1u + 4u);
    EXPECT_LE(client(0)->requestCount(), 1u + 5u);
    for (const auto& request : client(0)->requests()) {
        auto decoded = decodeExportRequest(request);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_LE(spanNames(*decoded).size(), 512u);
    }
}

TEST_F(OpenTelemetryManagerTest, AnInvalidEndpointLogsTheGenericTextAndLeavesNoPipeline) {
    manager().configureEndpoint("exam.test", 443, tracesPath);
    endSpanNamed("Before");
    // An IPv6 literal goes in without brackets, which is no URL.
    manager().configureEndpoint("::1", 443, tracesPath);

    EXPECT_TRUE(log.contains("Failed to create OTLP providers: The operation couldn\u2019t be completed. "
                             "(OmbrixCandidate.OpenTelemetryManagerError error 0.)"));
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, platform::LogLevel::Error);
    EXPECT_EQ(records.back().category, "OpenTelemetryManager");
    // The old pipeline was shut down first, sending what it held.
    EXPECT_EQ(sentSpanNames(*client(0)), Names{"Before"});
    EXPECT_EQ(clients().size(), 1u);
    EXPECT_FALSE(startSpan("After")->isRecording());
    EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint().has_value());

    // The failed build forgot the old endpoint, so asking for it again builds a pipeline.
    manager().configureEndpoint("exam.test", 443, tracesPath);
    EXPECT_EQ(clients().size(), 2u);
    EXPECT_TRUE(startSpan("Again")->isRecording());
}

TEST_F(OpenTelemetryManagerTest, AfterShutdownSpansRecordNothingAndNothingIsSent) {
    manager().configureEndpoint("exam.test", 443, tracesPath);
    endSpanNamed("Queued");
    manager().shutdown();
    EXPECT_EQ(sentSpanNames(*client(0)), Names{"Queued"});
    EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint().has_value());

    auto span = startSpan("Late");
    EXPECT_FALSE(span->isRecording());
    endSpan(span);
    manager().shutdown();
    EXPECT_EQ(client(0)->requestCount(), 1u);
    EXPECT_EQ(clients().size(), 1u);
}

// Other threads (the helper's exit watcher, its global-queue work) may start spans while
// the main thread rebuilds the pipeline: they wait for the rebuild and record into the
// new pipeline.
TEST_F(OpenTelemetryManagerTest, ASpanStartedOnAnotherThreadDuringARebuildGoesToTheNewPipeline) {
    useRecordingPipelines(60s);
    manager().configureEndpoint("old.test", 443, tracesPath);
    endSpanNamed("Old.Queued");
    client(0)->holdReplies();
    auto rebuild = std::async(std::launch::async, [] { manager().configureEndpoint("new.test", 443, tracesPath); });
    // The rebuild is now sending what the old pipeline held and waits for the reply.
    ASSERT_TRUE(client(0)->waitForRequests(1));
    auto other = std::async(std::launch::async, [] {
        auto span = startSpan("Other.DuringTheRebuild");
        const bool recording = span->isRecording();
        endSpan(span);
        return recording;
    });
    client(0)->releaseReplies(200);
    rebuild.get();
    EXPECT_TRUE(other.get());
    manager().shutdown();

    EXPECT_EQ(sentSpanNames(*client(0)), Names{"Old.Queued"});
    EXPECT_EQ(sentSpanNames(*client(1)), Names{"Other.DuringTheRebuild"});
}

// The shutdown waits for the export the worker is running; a span that another thread
// ends meanwhile still goes out with the final export.
TEST_F(OpenTelemetryManagerTest, ASpanEndedOnAnotherThreadWhileTheShutdownWaitsIsSent) {
    manager().configureEndpoint("exam.test", 443, tracesPath);
    client(0)->holdReplies();
    endSpanNamed("Running");
    ASSERT_TRUE(client(0)->waitForRequests(1));

    std::promise<void> started;
    std::promise<void> mayEnd;
    auto other = std::async(std::launch::async, [&started, ready = mayEnd.get_future()] {
        auto span = startSpan("Other.EndsDuringTheShutdown");
        started.set_value();
        ready.wait();
        endSpan(span);
    });
    started.get_future().wait();
    auto shutdown = std::async(std::launch::async, [] { manager().shutdown(); });
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
    mayEnd.set_value();
    other.get();
    client(0)->releaseReplies(200);
    shutdown.get();

    EXPECT_EQ(sentSpanNames(*client(0)), (Names{"Running", "Other.EndsDuringTheShutdown"}));
    EXPECT_EQ(client(0)->requestCount(), 2u);
}

// A rebuild while the old endpoint does not answer: the old worker stops after the export
// it is running and the rest goes out in batches of 512, each waiting its own time-out,
// so the main thread waits one export time-out for each request and no longer.
TEST_F(OpenTelemetryManagerTest, ARebuildSendsWhatIsLeftInBatchesWhenTheOldEndpointDoesNotAnswer) {
    constexpr auto exportTimeout = 400ms;
    useRecordingPipelines(20ms, exportTimeout);
    manager().configureEndpoint("old.test", 443, tracesPath);
    client(0)->holdReplies();
    endSpanNamed("First");
    ASSERT_TRUE(client(0)->waitForRequests(1));
    // Four batches' worth, which the worker takes at once when its first export times out.
    for (int i = 0; i < 2000; ++i) endSpanNamed("S" + std::to_string(i));
    ASSERT_TRUE(client(0)->waitForRequests(2));

    const auto start = std::chrono::steady_clock::now();
    manager().configureEndpoint("new.test", 443, tracesPath);
    const auto waited = std::chrono::steady_clock::now() - start;
    client(0)->releaseReplies(200);

    // The worker's batch in progress, then three more for the 1,488 left.
    EXPECT_LT(waited, 4 * exportTimeout + 1s);
    std::vector<std::size_t> sizes;
    for (const auto& request : client(0)->requests()) {
        auto decoded = decodeExportRequest(request);
        ASSERT_TRUE(decoded.has_value());
        sizes.push_back(spanNames(*decoded).size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 512, 512, 512, 464}));
    const auto names = sentSpanNames(*client(0));
    ASSERT_EQ(names.size(), 1u + 2000u);
    EXPECT_EQ(names[1 + 512], "S512");
    EXPECT_EQ(names.back(), "S1999");
}

// A page that sends megabytes in each query while the collector fails: every span keeps
// only a few KiB of the message, and the exporter keeps only its retry limits of them,
// so what the pipeline holds stays bounded however long the collector is down.
TEST_F(OpenTelemetryManagerTest, WhileTheCollectorFailsHugeQueriesLeaveBoundedSpansWaiting) {
    constexpr std::size_t retrySpans = 8;
    TracePipelineSettings settings;
    settings.batch.scheduleDelay = 60s;
    settings.batch.maxExportBatchSize = 4;
    settings.exporter.retry = {retrySpans, 1024 * 1024};
    const auto client = configureFailingCollector(std::move(settings));
    ASSERT_NE(client, nullptr);

    const std::string message = "[\"getAppInfo\",\"" + std::string(10 * 1024 * 1024, 'x') + "\"]";
    for (int i = 0; i < 30; ++i) {
        endSpan(startSpan("KioskBridge.Query", {{"kiosk.query.payload", message},
                                                {"kiosk.query.type", "getAppInfo"},
                                                {"kiosk.query.body_count", std::int64_t{1}}}));
    }
    manager().shutdown();

    // The worker never woke: the shutdown sent the 30 spans in batches of 4, each request
    // with what still waited after the failures before it.
    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 8u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto decoded = decodeExportRequest(requests[i]);
        ASSERT_TRUE(decoded.has_value());
        const auto& spans = decoded->resource_spans(0).scope_spans(0).spans();
        EXPECT_LE(static_cast<std::size_t>(spans.size()), retrySpans + 4) << i;
        EXPECT_LT(requests[i].body.size(), 64u * 1024) << i;
        for (const auto& span : spans) {
            for (const auto& attribute : span.attributes()) {
                if (attribute.key() == "kiosk.query.payload") {
                    EXPECT_EQ(attribute.value().string_value(), message.substr(0, 4096));
                }
            }
        }
    }
    EXPECT_TRUE(log.contains("Dropped 4 spans waiting to be sent again: at most 8 spans and 1048576 bytes wait"));
}

// The memory, not the lengths: with the collector failing and the application's own
// retry limits, fifty queries of 10 MB each leave the heap a few MiB larger at most, once
// their spans have been sent, refused and put back to wait. A span that kept the buffer
// of the whole message would hold 500 MB here.
TEST_F(OpenTelemetryManagerTest, WhileTheCollectorFailsHugeQueriesLeaveTheHeapWithinAFewMiB) {
    constexpr int queries = 50;
    TracePipelineSettings settings;
    settings.batch.scheduleDelay = 20ms;
    const auto client = configureFailingCollector(std::move(settings));
    ASSERT_NE(client, nullptr);

    const std::string message = "[\"getAppInfo\",\"" + std::string(10 * 1024 * 1024, 'x') + "\"]";
    const std::size_t before = heapBytesInUse();
    for (int i = 0; i < queries; ++i) {
        endSpan(startSpan("KioskBridge.Query", {{"kiosk.query.payload", message},
                                                {"kiosk.query.type", "getAppInfo"},
                                                {"kiosk.query.body_count", std::int64_t{1}}}));
    }
    // Every request carries all spans that wait: once one has carried all fifty and been
    // refused, they are all back in the exporter's pending list, and nothing more is sent.
    const bool allRefused = waitFor(
        [&] {
            const auto requests = client->requests();
            if (requests.empty()) return false;
            const auto last = decodeExportRequest(requests.back());
            return last && spanNames(*last).size() == static_cast<std::size_t>(queries);
        },
        generousLimit(20s));
    ASSERT_TRUE(allRefused);
    client->waitUntilAnswered();
    const std::size_t after = heapBytesInUse();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 16u * 1024 * 1024) << "the heap grew by " << grown / (1024 * 1024) << " MiB";
    EXPECT_FALSE(log.contains("Dropped"));
}

}  // namespace
