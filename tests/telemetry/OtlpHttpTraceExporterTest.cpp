/*
 * Tests the HTTP trace exporter against a recording client. Each test builds an exporter for one
 * fixed collector URL and a resource, exports batches of named spans, and reads back the recorded
 * requests, decoding each body into the span names it carried. The checks cover the headers, the
 * body format and each request's time-out. They also cover how spans of failed or late-answered
 * requests are queued and sent again ahead of newer ones, how the retry limits drop the oldest
 * queued spans, and what shutdown does. Tests that hold replies answer them from another thread or
 * after the exporter has stopped waiting, so the order of answer and export calls matters.
 */
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include "ExportRequestDecoding.h"
#include "RecordingHttpClient.h"

#include "platform/core/Log.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using namespace std::chrono_literals;
using telemetry::ExportResult;
using Names = std::vector<std::string>;

// Every call builds an equal URL, so it can be compared with the url of each recorded request.
platform::Url collectorUrl() {
    return platform::UrlParts{"https://collector.test:4318/telemetry/v1/traces", "https", "collector.test", 4318,
                              "/telemetry/v1/traces"}
        .make();
}

// Each span gets fresh random ids, so equal names in two calls are still different spans; the
// tests compare only names.
std::vector<tracing::SpanData> spans(std::initializer_list<const char*> names) {
    std::vector<tracing::SpanData> result;
    for (const char* name : names) {
        tracing::SpanData span;
        span.traceId = tracing::newTraceId();
        span.spanId = tracing::newSpanId();
        span.name = name;
        span.status = tracing::StatusCode::Ok;
        span.scope = {"ombrix-candidate", "1.2.3"};
        result.push_back(std::move(span));
    }
    return result;
}

// Only the time-out differs from the default settings.
telemetry::OtlpHttpTraceExporterSettings settingsWithTimeout(std::chrono::milliseconds timeout) {
    telemetry::OtlpHttpTraceExporterSettings settings;
    settings.timeout = timeout;
    return settings;
}

// A body that fails to decode yields a placeholder name, so the name comparison fails visibly
// instead of dereferencing an empty result.
Names requestSpanNames(const platform::HttpRequest& request) {
    auto decoded = decodeExportRequest(request);
    return decoded ? spanNames(*decoded) : Names{"<undecodable>"};
}

class OtlpHttpTraceExporterTest : public testing::Test {
protected:
    // Shared with the exporter; the test keeps its own reference so it can read and answer the
    // recorded requests.
    std::shared_ptr<RecordingHttpClient> client = std::make_shared<RecordingHttpClient>();

    // An explicit empty header list keeps each test's expected headers down to the fixed ones plus
    // any the test sets itself.
    std::unique_ptr<telemetry::OtlpHttpTraceExporter> makeExporter(telemetry::OtlpHttpTraceExporterSettings settings = {}) {
        if (!settings.extraHeaders) settings.extraHeaders = platform::HttpHeaders{};
        return std::make_unique<telemetry::OtlpHttpTraceExporter>(collectorUrl(), makeTelemetryResource("1.2.3"),
                                                                  client, std::move(settings));
    }
    // Indexes with at(), so asking for a request that was never sent throws instead of reading
    // past the end.
    Names sentSpanNames(std::size_t request) { return requestSpanNames(client->requests().at(request)); }
};

// The extra headers collide with the fixed ones under other casings; the expectation keeps only
// x-tenant, first, and drops content-type, User-Agent and Content-Encoding even though
// content-type differs in case.
TEST_F(OtlpHttpTraceExporterTest, PostsAGzippedProtobufWithTheFixedHeadersLast) {
    telemetry::OtlpHttpTraceExporterSettings settings;
    settings.extraHeaders = platform::HttpHeaders{
        {"x-tenant", "t1"}, {"content-type", "text/plain"}, {"User-Agent", "other"}, {"Content-Encoding", "br"}};
    auto exporter = makeExporter(settings);

    EXPECT_EQ(exporter->exportSpans(spans({"A", "B"}), 30s), ExportResult::Success);
    EXPECT_EQ(exporter->exportSpans(spans({"C"}), 2s), ExportResult::Success);

    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, collectorUrl());
    EXPECT_EQ(requests[0].headers, (platform::HttpHeaders{{"x-tenant", "t1"},
                                                          {"Content-Type", "application/x-protobuf"},
                                                          {"Content-Encoding", "gzip"},
                                                          {"User-Agent", "OmbrixCandidate-OTLP-Exporter/0.20.0"}}));
    // A first byte of 0x1f marks a gzip body rather than raw protobuf.
    EXPECT_EQ(static_cast<unsigned char>(requests[0].body.at(0)), 0x1f);
    EXPECT_EQ(sentSpanNames(0), (Names{"A", "B"}));
    // The request time-out is the smaller of the batch's and the exporter's 10 s.
    EXPECT_EQ(requests[0].timeout, 10s);
    // Here the batch allows 2 s, which is below the exporter's 10 s, so the smaller value of 2 s
    // is used.
    EXPECT_EQ(requests[1].timeout, 2s);
}

// A compressor that returns an empty optional stands for failed compression; the body must then
// parse directly as protobuf.
TEST_F(OtlpHttpTraceExporterTest, WhenCompressionFailsTheBodyGoesPlainWithoutContentEncoding) {
    telemetry::OtlpHttpTraceExporterSettings settings;
    settings.compress = [](std::string_view) { return std::optional<std::string>(); };
    auto exporter = makeExporter(settings);
    EXPECT_EQ(exporter->exportSpans(spans({"A"}), 30s), ExportResult::Success);

    const auto request = client->requests().at(0);
    EXPECT_FALSE(headerValue(request.headers, "Content-Encoding").has_value());
    EXPECT_EQ(headerValue(request.headers, "Content-Type"), "application/x-protobuf");
    ombrix::otlp::ExportTraceServiceRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(request.body));
    EXPECT_EQ(spanNames(decoded), Names{"A"});
}

// Only the status differs between these replies; headers and body stay empty.
platform::HttpResponse responseWithStatus(int status) {
    return platform::HttpResponse{.statusCode = status, .headers = {}, .body = {}, .url = collectorUrl()};
}

// The name is printed for the parameter and also becomes the suffix of the generated test name.
struct FailedReply {
    const char* name;
    platform::Result<platform::HttpResponse> reply;
};
void PrintTo(const FailedReply& failed, std::ostream* out) { *out << failed.name; }

// Every kind of failed reply puts the request's spans back, in front of newer ones.
class FailedReplyTest : public OtlpHttpTraceExporterTest, public testing::WithParamInterface<FailedReply> {};

// Trace: A fails and is queued; the request for B and C carries A, B, C and fails too; D's
// successful request carries A, B, C, D; E then goes alone.
TEST_P(FailedReplyTest, SpansOfFailedRequestsTravelWithTheNextRequestOldestFirst) {
    client->holdReplies();
    auto exporter = makeExporter(settingsWithTimeout(5s));
    // Exports one batch; the request is answered with the reply, or with 200 when there is none.
    auto exportAnswering = [&](std::initializer_list<const char*> names,
                               std::optional<platform::Result<platform::HttpResponse>> reply) {
        // The index is taken before exporting, so the answerer replies to exactly the request this
        // export makes.
        const auto index = client->requestCount();
        std::thread answerer([&] {
            client->waitForRequests(index + 1);
            if (reply) {
                client->answer(index, *reply);
            } else {
                client->answer(index, 200);
            }
        });
        // The export blocks until it gets a reply or times out, which is why the reply has to come
        // from the other thread.
        const auto result = exporter->exportSpans(spans(names), 30s);
        // The join comes before returning, because the thread captures the names, the reply and
        // the index by reference.
        answerer.join();
        return result;
    };

    EXPECT_EQ(exportAnswering({"A"}, GetParam().reply), ExportResult::Failure);
    EXPECT_EQ(exportAnswering({"B", "C"}, GetParam().reply), ExportResult::Failure);
    EXPECT_EQ(exportAnswering({"D"}, std::nullopt), ExportResult::Success);
    EXPECT_EQ(exportAnswering({"E"}, std::nullopt), ExportResult::Success);

    EXPECT_EQ(sentSpanNames(0), (Names{"A"}));
    EXPECT_EQ(sentSpanNames(1), (Names{"A", "B", "C"}));
    EXPECT_EQ(sentSpanNames(2), (Names{"A", "B", "C", "D"}));
    EXPECT_EQ(sentSpanNames(3), (Names{"E"}));
    // A successful request clears every queued span.
    EXPECT_EQ(exporter->pendingSpanCount(), 0u);
}

// Besides 500 and 404, a 302 and a 199 also count as failures, as does a transport error that has
// no status.
INSTANTIATE_TEST_SUITE_P(
    Replies, FailedReplyTest,
    testing::Values(FailedReply{"Status500", responseWithStatus(500)},
                    FailedReply{"Status404", responseWithStatus(404)},
                    FailedReply{"Redirect302", responseWithStatus(302)},
                    FailedReply{"Status199", responseWithStatus(199)},
                    FailedReply{"TransportError",
                                platform::Error("NSURLErrorDomain", -1004, "Could not connect to the server.")}),
    [](const testing::TestParamInfo<FailedReply>& info) { return std::string(info.param.name); });

// With a 100 ms wait, each export gives up while its request is still unanswered. Whether those
// spans go again is decided by the late reply alone: B and C are in flight in request 2 and are
// not yet failed, so D's request carries only D. Later, requests 3 and 2 are answered in that
// order, and the queue still holds B, C, D in request order.
TEST_F(OtlpHttpTraceExporterTest, AReplyAfterTheWaitDecidesAloneWhetherTheSpansGoAgain) {
    client->holdReplies();
    auto exporter = makeExporter(settingsWithTimeout(100ms));

    // A late success: the batch counted as failed, yet its spans are not sent again.
    EXPECT_EQ(exporter->exportSpans(spans({"A"}), 30s), ExportResult::Failure);
    // Spans of an unanswered request are not queued while it is still outstanding.
    EXPECT_EQ(exporter->pendingSpanCount(), 0u);
    client->answer(0, 200);
    // The test waits for the late reply to be handled, so the next export sees its outcome in the
    // queue.
    client->waitUntilAnswered();
    EXPECT_EQ(exporter->exportSpans(spans({"B"}), 30s), ExportResult::Failure);
    EXPECT_EQ(sentSpanNames(1), (Names{"B"}));

    // Late failures: both requests' spans go again, the older request's first, although
    // its reply came last.
    client->answer(1, 500);
    client->waitUntilAnswered();
    EXPECT_EQ(exporter->exportSpans(spans({"C"}), 30s), ExportResult::Failure);
    EXPECT_EQ(sentSpanNames(2), (Names{"B", "C"}));
    EXPECT_EQ(exporter->exportSpans(spans({"D"}), 30s), ExportResult::Failure);
    EXPECT_EQ(sentSpanNames(3), (Names{"D"}));
    client->answer(3, 503);
    client->answer(2, platform::Error("NSURLErrorDomain", -1001, "The request timed out."));
    client->waitUntilAnswered();
    // Three spans are queued: B and C from request 2, and D from request 3.
    EXPECT_EQ(exporter->pendingSpanCount(), 3u);
    EXPECT_EQ(exporter->exportSpans(spans({"E"}), 30s), ExportResult::Failure);
    EXPECT_EQ(sentSpanNames(4), (Names{"B", "C", "D", "E"}));
}

// While the collector fails, the exporter keeps at most its retry limits of old spans,
// dropping the oldest, and says so in the log.
TEST_F(OtlpHttpTraceExporterTest, FailedSpansBeyondTheRetryLimitsAreDroppedOldestFirstWithALogLine) {
    // The log capture gathers the records written during this test, which lets the test count them
    // afterwards.
    platform::LogCapture log;
    // Every request is answered with 500 at once, so no reply has to be held.
    client->setStatus(500);
    telemetry::OtlpHttpTraceExporterSettings settings;
    // The limits are 3 spans and 1024 * 1024 = 1048576 bytes, the numbers the log line repeats.
    settings.retry = {3, 1024 * 1024};
    auto exporter = makeExporter(settings);

    EXPECT_EQ(exporter->exportSpans(spans({"A", "B"}), 30s), ExportResult::Failure);
    client->waitUntilAnswered();
    EXPECT_FALSE(log.contains("Dropped"));
    EXPECT_EQ(exporter->exportSpans(spans({"C", "D"}), 30s), ExportResult::Failure);
    client->waitUntilAnswered();
    // The 4 spans A, B, C, D exceed the limit of 3 once this request fails, so the oldest, A, is
    // dropped and B, C, D stay queued.
    EXPECT_EQ(sentSpanNames(1), (Names{"A", "B", "C", "D"}));
    EXPECT_EQ(exporter->pendingSpanCount(), 3u);
    EXPECT_TRUE(log.contains("Dropped 1 spans waiting to be sent again: at most 3 spans and 1048576 bytes wait"));
    const auto records = log.records();
    // Exactly one log line is expected for the one drop, and none for the first failure.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "OtlpHttpTraceExporter");

    // Once the collector answers 200, the queued spans go ahead of E and both pending counters
    // return to zero.
    client->setStatus(200);
    EXPECT_EQ(exporter->exportSpans(spans({"E"}), 30s), ExportResult::Success);
    EXPECT_EQ(sentSpanNames(2), (Names{"B", "C", "D", "E"}));
    EXPECT_EQ(exporter->pendingSpanCount(), 0u);
    EXPECT_EQ(exporter->pendingSpanBytes(), 0u);
}

// After shutdown an export fails without producing any request.
TEST_F(OtlpHttpTraceExporterTest, AfterShutdownNothingIsSent) {
    auto exporter = makeExporter();
    exporter->shutdown();
    EXPECT_EQ(exporter->exportSpans(spans({"A"}), 30s), ExportResult::Failure);
    EXPECT_EQ(client->requestCount(), 0u);
}

// A shut-down exporter may outlive its pipeline's shutdown; its client (the client's
// thread, its connections) goes with the shutdown.
TEST_F(OtlpHttpTraceExporterTest, ShutdownLetsGoOfTheClient) {
    auto exporter = makeExporter();
    EXPECT_EQ(exporter->exportSpans(spans({"A"}), 30s), ExportResult::Success);
    // The test gives up its own reference and keeps only a weak one, so expiry after shutdown
    // shows the exporter released the client.
    const std::weak_ptr<RecordingHttpClient> used = std::exchange(client, nullptr);
    exporter->shutdown();
    EXPECT_TRUE(used.expired());
    EXPECT_EQ(exporter->exportSpans(spans({"B"}), 30s), ExportResult::Failure);
}

}  // namespace
