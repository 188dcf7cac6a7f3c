#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tracing {

// An attribute value: a string, a boolean or a signed 64-bit integer. The constructors
// keep a string literal a string (a bare const char* would otherwise turn into a bool).
class AttributeValue {
public:
    AttributeValue(std::string value) : value_(std::move(value)) {}
    AttributeValue(const char* value) : value_(std::string(value)) {}
    AttributeValue(bool value) : value_(value) {}
    AttributeValue(std::int64_t value) : value_(value) {}
    AttributeValue(int value) : value_(static_cast<std::int64_t>(value)) {}
    AttributeValue(long long value) : value_(static_cast<std::int64_t>(value)) {}
    AttributeValue(std::size_t value) : value_(static_cast<std::int64_t>(value)) {}

    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    bool asBool() const { return std::get<bool>(value_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(value_); }

    bool operator==(const AttributeValue&) const = default;

private:
    std::variant<std::string, bool, std::int64_t> value_;
};

// Attributes in the order they were first set; setting a key again replaces its value.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;
void setAttribute(Attributes& attributes, std::string key, AttributeValue value);
const AttributeValue* findAttribute(const Attributes& attributes, const std::string& key);

enum class StatusCode { Unset, Ok, Error };
enum class SpanKind { Internal, Server, Client, Producer, Consumer };

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct InstrumentationScope {
    std::string name;
    std::string version;
};

// What an ended span hands to its processor.
struct SpanData {
    TraceId traceId{};
    SpanId spanId{};
    std::string name;
    SpanKind kind = SpanKind::Internal;
    std::int64_t startUnixNanos = 0;
    std::int64_t endUnixNanos = 0;
    Attributes attributes;
    StatusCode status = StatusCode::Unset;
    std::string statusDescription;
    InstrumentationScope scope;
};

// Receives every span that ends. Implementations are thread-safe.
class SpanProcessor {
public:
    SpanProcessor() = default;
    virtual ~SpanProcessor() = default;
    SpanProcessor(const SpanProcessor&) = delete;
    SpanProcessor& operator=(const SpanProcessor&) = delete;

    virtual void onEnd(SpanData span) = 0;
    // Exports what is still held, once; spans ending afterwards are dropped.
    virtual void shutdown() = 0;
};

// One operation being traced. Safe to use from several threads. A span from a no-op
// tracer records nothing: every operation on it does nothing.
class Span {
public:
    // A recording span that goes to the processor when it ends.
    Span(std::string name, SpanKind kind, InstrumentationScope scope, std::shared_ptr<SpanProcessor> processor);
    // A span that records nothing.
    Span() = default;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool isRecording() const { return processor_ != nullptr; }
    // Text values and the status description are kept up to maxAttributeValueBytes, each
    // in a buffer of at most that size: a long text is copied only as far as it is kept.
    void setAttribute(std::string key, AttributeValue value);
    // Sets each attribute in turn, copying of each text only what is kept.
    void setAttributes(const Attributes& attributes);
    void setStatus(StatusCode code, std::string description = {});
    StatusCode status() const;
    // Ends the span once (end time now); later calls do nothing.
    void end();

    // A copy of what the span holds so far (empty for a span that records nothing).
    SpanData snapshot() const;

private:
    mutable std::mutex mutex_;
    SpanData data_;
    bool ended_ = false;
    std::shared_ptr<SpanProcessor> processor_;
};

using SpanPtr = std::shared_ptr<Span>;

std::int64_t unixNanosNow();
TraceId newTraceId();
SpanId newSpanId();

}  // namespace tracing
