#include "telemetry/OpenTelemetryManager.h"

#include "platform/core/Bundle.h"
#include "telemetry/OpenTelemetryManagerError.h"
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/BatchSpanProcessor.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

OpenTelemetryManager::OpenTelemetryManager()
    : logger_(platform::Bundle::main()->bundleIdentifier(), "OpenTelemetryManager") {}

OpenTelemetryManager& OpenTelemetryManager::shared() {
    // Never destroyed: spans may still end on other threads while the process exits.
    static OpenTelemetryManager* manager = new OpenTelemetryManager();
    return *manager;
}

std::shared_ptr<tracing::Tracer> OpenTelemetryManager::tracer() {
    std::lock_guard lock(lock_);
    auto provider = tracerProvider_ ? tracerProvider_ : tracing::globalTracerProvider();
    return provider->getTracer(instrumentationName, serviceVersion());
}

std::string OpenTelemetryManager::serviceVersion() {
    auto value = platform::Bundle::main()->infoValue("CFBundleShortVersionString");
    if (value && value->is_string()) return value->get<std::string>();
    return "unknown";
}

void OpenTelemetryManager::configureEndpoint(const std::string& host, std::int64_t port, const std::string& path) {
    // The host goes in as given: an IPv6 literal without brackets makes no URL and so no pipeline.
    const std::string endpoint = "https://" + host + ":" + std::to_string(port) + path;
    std::lock_guard lock(lock_);
    if (currentEndpoint_ == endpoint) return;
    if (auto error = createProviders(endpoint)) {
        logger_.error("Failed to create OTLP providers: " + error->localizedDescription());
        return;
    }
    currentEndpoint_ = endpoint;
}

std::optional<platform::Error> OpenTelemetryManager::createProviders(const std::string& endpoint) {
    // The old pipeline goes first, whatever follows: its queued spans go to the old
    // endpoint. The endpoint is forgotten with it, so that after a failed build a later
    // request for that same endpoint builds again instead of matching a dead pipeline.
    // Spans that end meanwhile (on other threads) wait for the new pipeline, as many as
    // its queue takes.
    endedSpans_->keepUntilPlaced(pipelineSettings_.batch.maxQueueSize);
    if (tracerProvider_) {
        tracerProvider_->shutdown();
        tracerProvider_.reset();
    }
    currentEndpoint_.reset();

    auto url = platform::Url::parse(endpoint);
    if (!url) {
        endedSpans_->shutdown();  // no pipeline: spans record nothing
        return OpenTelemetryManagerError::invalidEndpoint(endpoint);
    }

    // The exporter follows redirects: a telemetry endpoint behind a 307 or 308 would
    // otherwise fail every export, and its spans would pile up in the pending list.
    const platform::HttpClientOptions clientOptions{.additionalTrustAnchors = std::nullopt, .followRedirects = true};
    auto client = pipelineSettings_.makeHttpClient ? pipelineSettings_.makeHttpClient(clientOptions)
                                                   : platform::makeHttpClient(clientOptions);
    auto resource = makeTelemetryResource(serviceVersion());
    auto exporter =
        std::make_shared<telemetry::OtlpHttpTraceExporter>(*url, resource, std::move(client), pipelineSettings_.exporter);
    auto processor = std::make_shared<telemetry::BatchSpanProcessor>(std::move(exporter), pipelineSettings_.batch);
    auto provider = std::make_shared<tracing::SdkTracerProvider>(std::move(resource), std::move(processor), endedSpans_);

    tracing::setGlobalTracerProvider(provider);
    tracerProvider_ = std::move(provider);
    return std::nullopt;
}

void OpenTelemetryManager::shutdown() {
    std::lock_guard lock(lock_);
    if (tracerProvider_) tracerProvider_->shutdown();
    tracerProvider_.reset();
    currentEndpoint_.reset();
}
