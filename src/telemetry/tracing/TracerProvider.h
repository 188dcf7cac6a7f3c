#pragma once

#include "telemetry/tracing/Span.h"

#include <atomic>
#include <memory>
#include <string>

namespace tracing {

class Tracer {
public:
    virtual ~Tracer() = default;
    // A new root span: new trace id, no parent, start time now.
    virtual SpanPtr startSpan(std::string name, SpanKind kind = SpanKind::Internal) = 0;
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version) = 0;
    virtual void shutdown() {}
};

// Hands out tracers whose spans record nothing.
class NoopTracerProvider final : public TracerProvider {
public:
    std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version) override;
};

struct Resource {
    Attributes attributes;
};

// The SDK provider: every span is sampled (all spans of this application are roots)
// and goes to the one span processor when it ends. After shutdown it hands out no-op
// tracers; spans it made earlier that end later reach the shut-down processor, which
// drops them.
class SdkTracerProvider final : public TracerProvider {
public:
    SdkTracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor);
    ~SdkTracerProvider() override;

    std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version) override;
    // Shuts the processor down once (which exports what it still holds).
    void shutdown() override;
    bool isShutDown() const { return shutDown_.load(); }
    const Resource& resource() const { return resource_; }

private:
    Resource resource_;
    std::shared_ptr<SpanProcessor> processor_;
    std::atomic<bool> shutDown_{false};
};

// The process-wide registered provider; a no-op provider until one is registered.
void setGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> globalTracerProvider();

}  // namespace tracing
