#include "telemetry/tracing/Span.h"

#include "platform/core/Utf8.h"
#include "telemetry/tracing/AttributeValueLimit.h"

#include <chrono>
#include <random>
#include <utility>

namespace tracing {

void setAttribute(Attributes& attributes, std::string key, AttributeValue value) {
    for (auto& [existing, current] : attributes) {
        if (existing == key) {
            current = std::move(value);
            return;
        }
    }
    attributes.emplace_back(std::move(key), std::move(value));
}

const AttributeValue* findAttribute(const Attributes& attributes, const std::string& key) {
    for (const auto& [existing, value] : attributes) {
        if (existing == key) return &value;
    }
    return nullptr;
}

std::int64_t unixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    return engine;
}

template <std::size_t N>
std::array<std::uint8_t, N> randomNonZeroId() {
    std::array<std::uint8_t, N> id{};
    bool allZero = true;
    while (allZero) {
        for (std::size_t i = 0; i < N; i += 8) {
            std::uint64_t bits = generator()();
            for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
        }
        for (auto byte : id) allZero = allZero && byte == 0;
    }
    return id;
}

// A span keeps a text as it is when it fits the limit. Of any other text it keeps the cut
// start in a string of its own; the caller's buffer goes with the caller's string. (A new
// string, not an assignment to the old one: assigning a short text keeps the old buffer.)
std::string keptText(std::string&& text) {
    return fitsAttributeLimit(text) ? std::move(text) : limitUtf8Length(text, maxAttributeValueBytes);
}

// The same for any value, taken (an rvalue) or copied (the caller keeps it): a text that
// is cut is never copied whole first.
template <class Value>
AttributeValue keptValue(Value&& value) {
    if (!value.isString() || fitsAttributeLimit(value.asString())) return std::forward<Value>(value);
    return limitUtf8Length(value.asString(), maxAttributeValueBytes);
}

}  // namespace

TraceId newTraceId() { return randomNonZeroId<16>(); }
SpanId newSpanId() { return randomNonZeroId<8>(); }

Span::Span(std::string name, SpanKind kind, InstrumentationScope scope, std::shared_ptr<SpanProcessor> processor)
    : processor_(std::move(processor)) {
    data_.traceId = newTraceId();
    data_.spanId = newSpanId();
    data_.name = platform::validUtf8(std::move(name));
    data_.kind = kind;
    data_.scope = std::move(scope);
    data_.startUnixNanos = unixNanosNow();
}

void Span::setAttribute(std::string key, AttributeValue value) {
    if (!isRecording()) return;
    // Page text can hold anything; OTLP strings must be UTF-8, or a collector may refuse
    // the whole batch. Long text is cut: the span may wait in queues for a long time.
    key = platform::validUtf8(std::move(key));
    AttributeValue kept = keptValue(std::move(value));
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tracing::setAttribute(data_.attributes, std::move(key), std::move(kept));
}

void Span::setAttributes(const Attributes& attributes) {
    if (!isRecording()) return;
    std::lock_guard lock(mutex_);
    if (ended_) return;
    data_.attributes.reserve(data_.attributes.size() + attributes.size());
    for (const auto& [key, value] : attributes) {
        tracing::setAttribute(data_.attributes, platform::validUtf8(std::string_view(key)), keptValue(value));
    }
}

void Span::setStatus(StatusCode code, std::string description) {
    if (!isRecording()) return;
    std::string kept = code == StatusCode::Error ? keptText(std::move(description)) : std::string();
    std::lock_guard lock(mutex_);
    if (ended_) return;
    data_.status = code;
    data_.statusDescription = std::move(kept);
}

StatusCode Span::status() const {
    std::lock_guard lock(mutex_);
    return data_.status;
}

void Span::end() {
    if (!isRecording()) return;
    SpanData finished;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        data_.endUnixNanos = unixNanosNow();
        finished = std::move(data_);
    }
    processor_->onEnd(std::move(finished));
}

SpanData Span::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

}  // namespace tracing
