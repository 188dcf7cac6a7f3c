#include "telemetry/OpenTelemetryManager.h"

#include "platform/core/Bundle.h"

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

void OpenTelemetryManager::configureEndpoint(const std::string&, std::int64_t, const std::string&) {
    // The export pipeline is not built yet: spans keep going to the registered provider.
}

void OpenTelemetryManager::shutdown() {
    std::lock_guard lock(lock_);
    if (tracerProvider_) tracerProvider_->shutdown();
    tracerProvider_.reset();
    currentEndpoint_.reset();
}

std::optional<std::string> OpenTelemetryManager::currentEndpointForTesting() {
    std::lock_guard lock(lock_);
    return currentEndpoint_;
}
