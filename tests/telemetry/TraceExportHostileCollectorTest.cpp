// The exporter against a collector on 127.0.0.1 whose replies are hostile, through the
// platform's real HTTP client: the status alone decides an export, the reply's body is
// never read.
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include "support/HostileBodies.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;

TEST(TraceExportHostileCollectorTest, TheReplysStatusDecidesAndItsBodyIsNeverRead) {
    constexpr std::size_t bomb = std::size_t{2} << 30;  // 2 GiB of zeros in about 2 MiB
    // 48 << 20 is 48 MiB. This ceiling is far below the 2 GiB a decoded bomb would reach, and it
    // is also the point past which endingPast is given the body source.
    constexpr std::size_t limit = 48u << 20;
    struct Case {
        const char* what;
        int status;
        bool gzip;
        telemetry::ExportResult expected;
    };
    const Case cases[] = {
        {"200 with an endless chunked body", 200, false, telemetry::ExportResult::Success},
        {"200 with a gzip bomb", 200, true, telemetry::ExportResult::Success},
        {"500 with an endless chunked body", 500, false, telemetry::ExportResult::Failure},
        {"503 with a gzip bomb", 503, true, telemetry::ExportResult::Failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler captures c by reference; collector is destroyed at the end of each
        // iteration, so it never outlives the case it reads.
        TestHttpServer collector([&c](const TestHttpServer::Request&) {
            TestHttpServer::Reply reply{c.status, {}, ""};
            if (c.gzip) {
                // Content-Length gives only the compressed size, so the headers look ordinary
                // while the payload expands to 2 GiB when decoded.
                reply.headers = {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(gzipBombSize(bomb))}};
            }
            reply.bodySource = endingPast(limit, c.gzip ? gzipBomb(bomb) : endlessBody());
            return reply;
        });
        const auto endpoint =
            platform::Url::parse("http://127.0.0.1:" + std::to_string(collector.listenHttp()) + "/telemetry/v1/traces");
        ASSERT_TRUE(endpoint.has_value());
        telemetry::OtlpHttpTraceExporterSettings settings;
        // Advertising gzip, deflate and br invites a compressed reply, so the gzip cases reach a
        // client that is willing to decode it.
        settings.extraHeaders = platform::HttpHeaders{{"Accept-Encoding", "gzip, deflate, br"}};
        telemetry::OtlpHttpTraceExporter exporter(*endpoint, makeTelemetryResource("1.2.3"), platform::makeHttpClient(),
                                                  settings);
        tracing::SpanData span;
        span.name = "KioskBridge.Query";
        span.scope = {"ombrix-candidate", "1.2.3"};

        // Started just before the export, so peakGrowth measures only memory gained while
        // exportSpans runs.
        ResidentGrowthWatch watch;
        EXPECT_EQ(exporter.exportSpans({span}, 30s), c.expected);
        // A successful export leaves no span pending; a failed one leaves the single span queued,
        // so the count is 0 or 1.
        EXPECT_EQ(exporter.pendingSpanCount(), c.expected == telemetry::ExportResult::Success ? 0u : 1u);
        EXPECT_LT(watch.peakGrowth(), limit) << watch.peakGrowth() / 1024 << " KiB";
        // Printed for every case, passing or not, so the measured headroom is visible in the log.
        std::printf("%s: the process grew by at most %zu KiB\n", c.what, watch.peakGrowth() / 1024);
    }
}

}  // namespace
