#pragma once

#include "telemetry/tracing/Span.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace telemetry {

// How much a trace exporter keeps of failed requests while the collector is unreachable.
// Each span's text is already capped (see AttributeValueLimit.h), so the two bounds
// together cap the memory: a collector that is down for the whole exam costs no more.
struct RetryLimits {
    std::size_t maxSpans = 2048;
    std::size_t maxBytes = 4 * 1024 * 1024;
};

// About what a span costs to keep and to send: its texts, plus a fixed amount for the
// ids, times and each attribute's value.
std::size_t approximateSpanBytes(const tracing::SpanData& span);

// The spans of failed requests that wait to go out again, keyed by the order their
// requests were made in, so that a late failure still goes out before the spans of
// requests made after it. Beyond its limits it drops the oldest spans first. Not
// thread-safe: the exporter guards it.
class RetryStore {
public:
    explicit RetryStore(RetryLimits limits = {});

    // Keeps the spans of the request; returns how many spans (these or older ones) were
    // dropped to stay within the limits.
    std::size_t keep(std::uint64_t request, std::vector<tracing::SpanData> spans);
    // Every span kept, oldest first, leaving the store empty.
    std::vector<tracing::SpanData> takeAll();

    std::size_t spanCount() const { return spanCount_; }
    std::size_t byteCount() const { return byteCount_; }
    const RetryLimits& limits() const { return limits_; }

private:
    RetryLimits limits_;
    std::map<std::uint64_t, std::deque<tracing::SpanData>> byRequest_;
    std::size_t spanCount_ = 0;
    std::size_t byteCount_ = 0;
};

}  // namespace telemetry
