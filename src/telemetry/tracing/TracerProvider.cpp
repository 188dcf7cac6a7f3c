/*
 * Routes each ended span through a shared slot to whichever span processor is in place at that
 * moment. SdkTracerProvider places its processor in the slot when built and removes it on
 * shutdown; its tracers and their spans hold only the slot. One mutex per slot orders ending spans
 * against placing and removing processors. The process-wide provider, behind its own mutex, starts
 * as a no-op provider.
 */
#include "telemetry/tracing/TracerProvider.h"

#include <mutex>
#include <utility>

namespace tracing {

namespace {

class NoopTracer final : public Tracer {
public:
    SpanPtr startSpan(std::string, SpanKind) override { return std::make_shared<Span>(); }
};

class SdkTracer final : public Tracer {
public:
    SdkTracer(InstrumentationScope scope, std::shared_ptr<SpanProcessorSlot> slot)
        : scope_(std::move(scope)), slot_(std::move(slot)) {}

    SpanPtr startSpan(std::string name, SpanKind kind) override {
        return std::make_shared<Span>(std::move(name), kind, scope_, slot_);
    }

private:
    InstrumentationScope scope_;
    std::shared_ptr<SpanProcessorSlot> slot_;
};

std::shared_ptr<Tracer> noopTracer() {
    // Created once on first use and shared by every no-op or shut-down provider.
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

// A placed processor wins; otherwise a span is kept only while keeping_ is set and below
// keepLimit_, so a limit of zero keeps none.
void SpanProcessorSlot::onEnd(SpanData span) {
    std::lock_guard lock(mutex_);
    if (processor_) {
        processor_->onEnd(std::move(span));
    } else if (keeping_ && kept_.size() < keepLimit_) {
        kept_.push_back(std::move(span));
    }
}

void SpanProcessorSlot::shutdown() {
    // Declared outside the locked block so the processor and dropped spans are destroyed after the
    // mutex is released.
    std::shared_ptr<SpanProcessor> removed;
    std::deque<SpanData> dropped;
    {
        std::lock_guard lock(mutex_);
        removed = std::move(processor_);
        dropped.swap(kept_);
        keeping_ = false;
    }
}

void SpanProcessorSlot::place(std::shared_ptr<SpanProcessor> processor) {
    std::shared_ptr<SpanProcessor> replaced;
    std::lock_guard lock(mutex_);
    replaced = std::exchange(processor_, std::move(processor));
    keeping_ = false;
    // Under the lock, so that they go in before any span that ends from now on.
    while (!kept_.empty()) {
        if (processor_) processor_->onEnd(std::move(kept_.front()));
        kept_.pop_front();
    }
}

void SpanProcessorSlot::remove(const SpanProcessor* processor) {
    std::shared_ptr<SpanProcessor> removed;
    std::lock_guard lock(mutex_);
    // Compared by address: a processor another provider has placed since is left in place.
    if (processor_.get() == processor) removed = std::move(processor_);
}

// Example: keepUntilPlaced(2), then three spans end: two are kept, the third dropped; place(p)
// then hands p both, oldest first.
void SpanProcessorSlot::keepUntilPlaced(std::size_t limit) {
    std::shared_ptr<SpanProcessor> removed;
    std::lock_guard lock(mutex_);
    removed = std::move(processor_);
    keeping_ = true;
    keepLimit_ = limit;
}

SdkTracerProvider::SdkTracerProvider(Resource resource, std::shared_ptr<SpanProcessor> processor,
                                     std::shared_ptr<SpanProcessorSlot> slot)
    : resource_(std::move(resource)), processor_(std::move(processor)), slot_(std::move(slot)) {
    slot_->place(processor_);
}

SdkTracerProvider::~SdkTracerProvider() { shutdown(); }

std::shared_ptr<Tracer> SdkTracerProvider::getTracer(const std::string& name, const std::string& version) {
    if (shutDown_.load()) return noopTracer();
    return std::make_shared<SdkTracer>(InstrumentationScope{name, version}, slot_);
}

void SdkTracerProvider::shutdown() {
    // exchange lets only the first call, explicit or from the destructor, proceed.
    if (shutDown_.exchange(true)) return;
    processor_->shutdown();
    slot_->remove(processor_.get());
    // A shut-down provider may stay registered for the life of the process.
    processor_.reset();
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
