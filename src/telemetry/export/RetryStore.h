#pragma once

#include "telemetry/tracing/Span.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace telemetry {

// How much a trace exporter keeps of failed requests while the collector is unreachable:
// at most so many spans, holding at most so many bytes of memory between them, so that
// a collector that is down for the whole exam costs no more.
struct RetryLimits {
    std::size_t maxSpans = 2048;
    std::size_t maxBytes = 4 * 1024 * 1024;
};

// The memory a span holds while it waits in a RetryStore: its place in the store, every
// heap buffer of its texts and of its attribute list at its capacity (not the length of
// what is in it), and the allocator's own share of each buffer.
std::size_t heldSpanBytes(const tracing::SpanData& span);

// The spans of failed requests that wait to go out again, in the order their requests
// were made in, so that a late failure still goes out before the spans of requests made
// after it. Beyond its limits it drops the oldest spans first. Not thread-safe: the
// exporter guards it.
class RetryStore {
public:
    explicit RetryStore(RetryLimits limits = {});

    // Keeps the spans of the request; returns how many spans (these or older ones) were
    // dropped to stay within the limits.
    std::size_t keep(std::uint64_t request, std::vector<tracing::SpanData> spans);
    // Every span kept, oldest first, leaving the store empty.
    std::vector<tracing::SpanData> takeAll();

    std::size_t spanCount() const { return waiting_.size(); }
    // The memory the waiting spans hold (heldSpanBytes of each).
    std::size_t byteCount() const { return byteCount_; }
    const RetryLimits& limits() const { return limits_; }

    struct Entry {
        std::uint64_t request;
        std::size_t bytes;  // what the span was counted at when it came in
        tracing::SpanData span;
    };

private:
    RetryLimits limits_;
    std::deque<Entry> waiting_;  // ordered by request
    std::size_t byteCount_ = 0;
};

}  // namespace telemetry
