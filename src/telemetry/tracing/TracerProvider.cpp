#include "telemetry/tracing/TracerProvider.h"

#include <mutex>

namespace tracing {

namespace {

class NoopTracer final : public Tracer {
public:
    SpanPtr startSpan(std::string, SpanKind) override { return std::make_shared<Span>(); }
};

class SdkTracer final : public Tracer {
public:
    SdkTracer(InstrumentationScope scope, std::shared_ptr<SpanProcessor> processor)
        : scope_(std::move(scope)), processor_(std::move(processor)) {}

    SpanPtr startSpan(std::string name, SpanKind kind) override {
        return std::make_shared<Span>(std::move(name), kind, scope_, processor_);
    }

private:
    InstrumentationScope scope_;
    std::shared_ptr<SpanProcessor> processor_;
};

std::shared_ptr<Tracer> noopTracer() {
    static const auto tracer = std::make_shared<NoopTracer>();
    return tracer;
}

std::mutex globalMutex;
std::shared_ptr<TracerProvider>& globalProvider() {
    static std::shared_ptr<TracerProvider> provider = std::make_shared<NoopTracerProvider>();
    return provider;
}

}  // namespace

std::shared_ptr<Tracer> NoopTracerProvider::getTracer(const std::string&, const std::string&) { return noopTracer(); }

SdkTracerProvider::SdkTracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor)
    : resource_(std::move(resource)), processor_(std::move(processor)) {}

SdkTracerProvider::~SdkTracerProvider() { shutdown(); }

std::shared_ptr<Tracer> SdkTracerProvider::getTracer(const std::string& name, const std::string& version) {
    if (shutDown_.load()) return noopTracer();
    return std::make_shared<SdkTracer>(InstrumentationScope{name, version}, processor_);
}

void SdkTracerProvider::shutdown() {
    if (shutDown_.exchange(true)) return;
    processor_->shutdown();
}

void setGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard lock(globalMutex);
    globalProvider() = provider ? std::move(provider) : std::make_shared<NoopTracerProvider>();
}

std::shared_ptr<TracerProvider> globalTracerProvider() {
    std::lock_guard lock(globalMutex);
    return globalProvider();
}

}  // namespace tracing
