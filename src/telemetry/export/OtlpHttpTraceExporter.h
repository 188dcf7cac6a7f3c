#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/export/Gzip.h"
#include "telemetry/export/RetryStore.h"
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
    // How much of failed requests is kept for the next request.
    RetryLimits retry;
};

// Sends spans as OTLP/HTTP protobuf requests, one request per batch. Spans of a request
// that fails wait in a pending list and go out again, oldest first, with the next request;
// beyond the retry limits the oldest are dropped, with a log line.
class OtlpHttpTraceExporter final : public SpanExporter {
public:
    static constexpr const char* userAgent = "OmbrixCandidate-OTLP-Exporter/0.20.0";

    OtlpHttpTraceExporter(platform::Url endpoint, tracing::Resource resource,
                          std::shared_ptr<platform::HttpClient> client, OtlpHttpTraceExporterSettings settings = {});

    // Sends the batch together with every pending span and waits for the reply at most the
    // exporter's time-out. A reply that comes later still decides whether the spans wait
    // for the next request.
    ExportResult exportSpans(std::vector<tracing::SpanData> spans, std::chrono::milliseconds timeout) override;
    // Sends nothing more and lets the HTTP client go (requests still under way are
    // cancelled); spans still pending are lost.
    void shutdown() override;

    std::size_t pendingSpanCount() const;
    std::size_t pendingSpanBytes() const;

private:
    // Spans of failed requests; replies that arrive after their export gave up still
    // put spans back, so the list outlives any one export.
    struct PendingSpans {
        explicit PendingSpans(RetryLimits limits) : store(limits) {}
        std::mutex mutex;
        std::uint64_t nextRequest = 0;
        RetryStore store;
    };

    platform::HttpRequest makeRequest(const std::vector<tracing::SpanData>& spans,
                                      std::chrono::milliseconds timeout) const;

    platform::Url endpoint_;
    tracing::Resource resource_;
    std::shared_ptr<platform::HttpClient> client_;
    OtlpHttpTraceExporterSettings settings_;
    platform::HttpHeaders extraHeaders_;
    std::shared_ptr<PendingSpans> pending_;
    std::atomic<bool> shutDown_{false};
};

}  // namespace telemetry
