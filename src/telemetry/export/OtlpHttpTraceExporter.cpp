/*
 * Builds one OTLP/HTTP protobuf POST per export and waits a bounded time for its outcome. Spans of
 * earlier failed requests are taken from the shared pending store and sent ahead of the new batch.
 * The reply callback judges the HTTP status, and on failure it puts the spans back under the
 * request's number, logging any that the retry limits drop. The store and each Reply are held by
 * shared pointers, so a reply that arrives after its export stopped waiting still finds both.
 * After shutdown, exports fail at once without using the released client.
 */
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include "platform/core/Log.h"
#include "telemetry/export/OtlpHeadersVariable.h"
#include "telemetry/export/OtlpTraceEncoding.h"

#include <algorithm>
#include <condition_variable>
#include <strings.h>

namespace telemetry {

namespace {

constexpr const char* contentTypeHeader = "Content-Type";
constexpr const char* contentEncodingHeader = "Content-Encoding";
constexpr const char* userAgentHeader = "User-Agent";

const platform::Logger& exporterLogger() {
    // Never destroyed: replies, and so this log, may come while the process exits (see Log.h).
    static const auto* logger = new platform::Logger(OMBRIX_BUNDLE_IDENTIFIER, "OtlpHttpTraceExporter");
    return *logger;
}

// Header names are compared case-insensitively, as HTTP treats them, so "content-type" counts as a
// fixed header too.
bool namesFixedHeader(const std::string& name) {
    for (const char* fixed : {contentTypeHeader, contentEncodingHeader, userAgentHeader}) {
        if (::strcasecmp(name.c_str(), fixed) == 0) return true;
    }
    return false;
}

// The outcome of one request, shared by the waiting export and the reply that may come later.
class Reply {
public:
    void finish(bool succeeded) {
        {
            std::lock_guard lock(mutex_);
            succeeded_ = succeeded;
        }
        finished_.notify_all();
    }

    // True only for a success that arrived within the time-out.
    bool waitForSuccess(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and also a finish that ran before the wait began.
        finished_.wait_for(lock, timeout, [this] { return succeeded_.has_value(); });
        // A time-out with no reply yet gives false, the same as a failed reply.
        return succeeded_.value_or(false);
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<bool> succeeded_;
};

}  // namespace

OtlpHttpTraceExporter::OtlpHttpTraceExporter(platform::Url endpoint, tracing::Resource resource,
                                             std::shared_ptr<platform::HttpClient> client,
                                             OtlpHttpTraceExporterSettings settings)
    : endpoint_(std::move(endpoint)),
      resource_(std::move(resource)),
      client_(std::move(client)),
      settings_(std::move(settings)),
      pending_(std::make_shared<PendingSpans>(settings_.retry)) {
    // A present but empty extraHeaders means no extra headers; the environment is then not read.
    const auto& extra = settings_.extraHeaders ? *settings_.extraHeaders : otlpHeadersFromEnvironment();
    // The fixed headers replace extra ones of the same name, "Content-Encoding" included:
    // an uncompressed body must not be announced as gzip.
    std::copy_if(extra.begin(), extra.end(), std::back_inserter(extraHeaders_),
                 [](const auto& header) { return !namesFixedHeader(header.first); });
}

platform::HttpRequest OtlpHttpTraceExporter::makeRequest(const std::vector<tracing::SpanData>& spans,
                                                         std::chrono::milliseconds timeout) const {
    platform::HttpRequest request{.method = "POST", .url = endpoint_, .headers = extraHeaders_, .body = {},
                                  .timeout = timeout};
    std::string body = encodeExportTraceRequest(resource_, spans);
    // An unset compress function, or one that returns nothing, leaves the body uncompressed and
    // without a Content-Encoding header.
    std::optional<std::string> compressed = settings_.compress ? settings_.compress(body) : std::nullopt;
    request.headers.emplace_back(contentTypeHeader, "application/x-protobuf");
    if (compressed) {
        request.headers.emplace_back(contentEncodingHeader, "gzip");
        request.body = std::move(*compressed);
    } else {
        request.body = std::move(body);
    }
    request.headers.emplace_back(userAgentHeader, userAgent);
    return request;
}

ExportResult OtlpHttpTraceExporter::exportSpans(std::vector<tracing::SpanData> batch, std::chrono::milliseconds timeout) {
    // After shutdown client_ is null, so this check must come before any use of it.
    if (shutDown_.load()) return ExportResult::Failure;

    std::uint64_t requestNumber = 0;
    std::vector<tracing::SpanData> spans;
    {
        std::lock_guard lock(pending_->mutex);
        // The number is taken under the same lock as the pending spans, so request numbers follow
        // the order in which the store was emptied.
        requestNumber = pending_->nextRequest++;
        spans = pending_->store.takeAll();
    }
    // Pending spans go first, oldest first. For example, 3 pending spans and a batch of 5 make one
    // request of 8.
    std::move(batch.begin(), batch.end(), std::back_inserter(spans));

    // With a caller time-out of 30 s and a settings time-out of 10 s, the request gets 10 s.
    auto request = makeRequest(spans, std::min(timeout, settings_.timeout));
    auto reply = std::make_shared<Reply>();
    // The status decides; the body is let go unread, which ends the request.
    client_->open(std::move(request), platform::CancellationToken(),
                  [pending = pending_, reply, requestNumber, spans = std::move(spans)](
                      platform::Result<platform::HttpStreamedResponse> result) mutable {
                      if (result.ok()) result.value().body.reset();
                      // Only 2xx counts as success: a 204 succeeds, while a 429, a 503 or a
                      // transport error keeps the spans for the next request.
                      const bool succeeded = result.ok() && result.value().response.statusCode >= 200 &&
                                             result.value().response.statusCode <= 299;
                      if (!succeeded) {
                          std::size_t dropped = 0;
                          RetryLimits limits;
                          {
                              std::lock_guard lock(pending->mutex);
                              // The request number places these spans before those of any later
                              // request already kept. The count may include older spans dropped to
                              // stay within the limits.
                              dropped = pending->store.keep(requestNumber, std::move(spans));
                              // The limits are copied under the lock so that the log line can be
                              // built after it is released.
                              limits = pending->store.limits();
                          }
                          if (dropped > 0) {
                              exporterLogger().error("Dropped " + std::to_string(dropped) +
                                                     " spans waiting to be sent again: at most " +
                                                     std::to_string(limits.maxSpans) + " spans and " +
                                                     std::to_string(limits.maxBytes) + " bytes wait");
                          }
                      }
                      // Finishing after keep means that a failure reported within the time-out
                      // already has its spans back in the store when the export returns.
                      reply->finish(succeeded);
                  });
    // The wait uses the settings time-out, not the caller's. A success that comes after it still
    // reports Failure here, though its spans are not kept.
    return reply->waitForSuccess(settings_.timeout) ? ExportResult::Success : ExportResult::Failure;
}

void OtlpHttpTraceExporter::shutdown() {
    // The flag is set before the client is released, so exports that start afterwards return
    // before reaching client_.
    shutDown_.store(true);
    // The client's thread and connections end with it. The batch processor shuts the
    // exporter down after its last export has returned, so no export still uses it.
    client_.reset();
}

std::size_t OtlpHttpTraceExporter::pendingSpanCount() const {
    // The lock is needed because reply callbacks change the store from the client's side.
    std::lock_guard lock(pending_->mutex);
    return pending_->store.spanCount();
}

std::size_t OtlpHttpTraceExporter::pendingSpanBytes() const {
    std::lock_guard lock(pending_->mutex);
    return pending_->store.byteCount();
}

}  // namespace telemetry
