#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/export/Gzip.h"
#include "telemetry/export/SpanExporter.h"
#include "telemetry/tracing/TracerProvider.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

struct OtlpHttpTraceExporterSettings {
    // How long an export waits for the reply; also the longest request time-out.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    // Extra request headers; absent means those of "OTEL_EXPORTER_OTLP_HEADERS".
    std::optional<platform::HttpHeaders> extraHeaders;
    // Compresses the body; when it gives nothing the body goes uncompressed.
    std::function<std::optional<std::string>(std::string_view)> compress = gzipCompress;
};

// Sends spans as OTLP/HTTP protobuf requests, one request per batch. Spans of a request
// that fails wait in a pending list and go out again, oldest first, with the next request.
class OtlpHttpTraceExporter final : public SpanExporter {
public:
    static constexpr const char* userAgent = "OmbrixCandidate-OTLP-Exporter/0.20.0";

    OtlpHttpTraceExporter(platform::Url endpoint, tracing::Resource resource,
                          std::shared_ptr<platform::HttpClient> client, OtlpHttpTraceExporterSettings settings = {});

    // Sends the batch together with every pending span and waits for the reply at most the
    // exporter's time-out. A reply that comes later still decides whether the spans wait
    // for the next request.
    ExportResult exportSpans(std::vector<tracing::SpanData> spans, std::chrono::milliseconds timeout) override;
    // Sends nothing more; spans still pending are lost.
    void shutdown() override;

    std::size_t pendingSpanCount() const;

private:
    // Spans of failed requests, keyed by the order their requests were made in, so that a
    // late failure still goes out before the spans of requests made after it.
    struct PendingSpans {
        std::mutex mutex;
        std::uint64_t nextRequest = 0;
        std::map<std::uint64_t, std::vector<tracing::SpanData>> byRequest;
    };

    platform::HttpRequest makeRequest(const std::vector<tracing::SpanData>& spans,
                                      std::chrono::milliseconds timeout) const;

    platform::Url endpoint_;
    tracing::Resource resource_;
    std::shared_ptr<platform::HttpClient> client_;
    OtlpHttpTraceExporterSettings settings_;
    platform::HttpHeaders extraHeaders_;
    std::shared_ptr<PendingSpans> pending_ = std::make_shared<PendingSpans>();
    std::atomic<bool> shutDown_{false};
};

}  // namespace telemetry
