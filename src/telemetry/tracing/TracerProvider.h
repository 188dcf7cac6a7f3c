#pragma once

#include "telemetry/tracing/Span.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

// What spans hold to end into: the processor in place when a span ends, not the one in
// place when it started. So a processor that is taken out is freed (with whatever it
// holds: threads, a client, sockets) however many of its spans are still open, and a
// span that ends later goes to the processor in place then, or nowhere when there is
// none. A span ends into the processor under the slot's lock: once a processor is taken
// out, no span can still be on its way into it. Processors never call back into the slot,
// and what is taken out is let go after the lock.
class SpanProcessorSlot final : public SpanProcessor {
public:
    void onEnd(SpanData span) override;
    // Empties the slot: spans ending afterwards are dropped until a processor is placed.
    void shutdown() override;

    // Puts the processor in place; the spans kept for it go to it first.
    void place(std::shared_ptr<SpanProcessor> processor);
    // Takes the processor out, when it is the one in place.
    void remove(const SpanProcessor* processor);
    // Takes out whatever is in place and keeps the spans that end from now on, up to the
    // limit (later ones are dropped), for the next processor placed.
    void keepUntilPlaced(std::size_t limit);

private:
    std::mutex mutex_;
    std::shared_ptr<SpanProcessor> processor_;
    bool keeping_ = false;
    std::size_t keepLimit_ = 0;
    std::deque<SpanData> kept_;
};

// The SDK provider: every span is sampled (all spans of this application are roots)
// and goes, when it ends, to the processor in place in the provider's slot, which is
// the provider's own processor until that is shut down. Providers built one after the
// other on one slot hand each span to the one in place when it ends. After shutdown it
// hands out no-op tracers and holds nothing of the processor any more.
class SdkTracerProvider final : public TracerProvider {
public:
    SdkTracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor,
                      std::shared_ptr<SpanProcessorSlot> slot = std::make_shared<SpanProcessorSlot>());
    ~SdkTracerProvider() override;

    std::shared_ptr<Tracer> getTracer(const std::string& name, const std::string& version) override;
    // Shuts the processor down once (which exports what it still holds; spans that end
    // meanwhile still reach it), then takes it out of the slot and lets it go.
    void shutdown() override;
    bool isShutDown() const { return shutDown_.load(); }
    const Resource& resource() const { return resource_; }

private:
    Resource resource_;
    std::shared_ptr<SpanProcessor> processor_;  // only shutdown touches it
    const std::shared_ptr<SpanProcessorSlot> slot_;
    std::atomic<bool> shutDown_{false};
};

// The process-wide registered provider; a no-op provider until one is registered.
void setGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> globalTracerProvider();

}  // namespace tracing
