#pragma once

#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "telemetry/TracePipelineSettings.h"
#include "telemetry/tracing/TracerProvider.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Owner of the application's trace pipeline and of the one tracer every component's
// spans come from. Until an endpoint is configured the tracer records nothing.
class OpenTelemetryManager {
public:
    static constexpr const char* instrumentationName = "ombrix-candidate";

    // The one manager, made on first use (thread-safe) and kept until the process ends.
    static OpenTelemetryManager& shared();

    // The live pipeline's tracer, else the process-wide registered provider's (a no-op
    // tracer before any pipeline and after shutdown).
    std::shared_ptr<tracing::Tracer> tracer();

    // "CFBundleShortVersionString" when it is a string, otherwise "unknown"; read anew each time.
    static std::string serviceVersion();

    // Points the pipeline at "https://" + host + ":" + port + path; builds a new pipeline
    // only when that endpoint differs from the live one. Never fails towards the caller:
    // a failed build is logged and leaves no pipeline live.
    void configureEndpoint(const std::string& host, std::int64_t port, const std::string& path);

    // Ends the pipeline: what its batch processor holds is exported once, in batches of
    // at most 512 spans. Waits for the export under way and then for one export per batch
    // left, each at most the exporter's 10 s; a rebuild waits the same.
    void shutdown();

private:
    // Tests build pipelines on their own clients and read the current endpoint.
    friend class OpenTelemetryManagerTesting;

    OpenTelemetryManager();

    // Shuts the live pipeline down, then builds, registers and keeps one for the endpoint.
    // Called with lock_ held.
    std::optional<platform::Error> createProviders(const std::string& endpoint);

    // Holding it across a rebuild or shutdown makes every tracer() wait meanwhile; nothing
    // the pipeline's own threads do takes it.
    std::mutex lock_;  // guards tracerProvider_, currentEndpoint_ and pipelineSettings_
    std::shared_ptr<tracing::TracerProvider> tracerProvider_;
    std::optional<std::string> currentEndpoint_;
    // What every span of the manager's pipelines ends into: the live pipeline's processor,
    // whichever was live when the span started. An open span so keeps no pipeline alive.
    const std::shared_ptr<tracing::SpanProcessorSlot> endedSpans_ = std::make_shared<tracing::SpanProcessorSlot>();
    // What pipelines are built from; the application keeps the defaults.
    TracePipelineSettings pipelineSettings_;
    platform::Logger logger_;
};
