// Its own test program: the variable is read once per process, when the first exporter
// is made, so nothing else may make an exporter before this test sets it.
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"

#include "ExportRequestDecoding.h"
#include "RecordingHttpClient.h"
#include "support/OpenTelemetryManagerTesting.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(OtlpHeadersEnvironmentTest, ValidPairsOfTheVariableGoWithEveryRequestAndTheFixedHeadersWin) {
    ::setenv("OTEL_EXPORTER_OTLP_HEADERS",
             "x-collector-token=abc%20def, tenant = exam-7 ,broken,Content-Type=text/plain", 1);
    TemporaryBundle bundle;
    auto client = std::make_shared<RecordingHttpClient>();
    TracePipelineSettings settings;
    settings.makeHttpClient = [client](const platform::HttpClientOptions&) { return client; };
    auto& manager = OpenTelemetryManager::shared();
    OpenTelemetryManagerTesting::setPipelineSettings(settings);

    manager.configureEndpoint("first.test", 443, "/telemetry/v1/traces");
    endSpan(startSpan("A.One"));
    // Read once: a later change of the variable does not reach later pipelines.
    ::setenv("OTEL_EXPORTER_OTLP_HEADERS", "other=1", 1);
    manager.configureEndpoint("second.test", 443, "/telemetry/v1/traces");
    endSpan(startSpan("A.Two"));
    manager.shutdown();
    OpenTelemetryManagerTesting::setPipelineSettings({});
    tracing::setGlobalTracerProvider(nullptr);
    ::unsetenv("OTEL_EXPORTER_OTLP_HEADERS");

    const auto requests = client->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers, (platform::HttpHeaders{{"x-collector-token", "abc def"},
                                                          {"tenant", "exam-7"},
                                                          {"Content-Type", "application/x-protobuf"},
                                                          {"Content-Encoding", "gzip"},
                                                          {"User-Agent", "OmbrixCandidate-OTLP-Exporter/0.20.0"}}));
        EXPECT_TRUE(decodeExportRequest(request).has_value());
    }
}

}  // namespace
