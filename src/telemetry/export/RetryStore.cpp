#include "telemetry/export/RetryStore.h"

#include <iterator>

namespace telemetry {

namespace {

// Ids, times, kind and status of a span, and the type and length fields of an attribute,
// as they take room in the encoding; the figures need not be exact, only proportionate.
constexpr std::size_t fixedSpanBytes = 64;
constexpr std::size_t fixedAttributeBytes = 16;

}  // namespace

std::size_t approximateSpanBytes(const tracing::SpanData& span) {
    std::size_t bytes = fixedSpanBytes + span.name.size() + span.statusDescription.size() + span.scope.name.size() +
                        span.scope.version.size();
    for (const auto& [key, value] : span.attributes) {
        bytes += fixedAttributeBytes + key.size() + (value.isString() ? value.asString().size() : 0);
    }
    return bytes;
}

RetryStore::RetryStore(RetryLimits limits) : limits_(limits) {}

std::size_t RetryStore::keep(std::uint64_t request, std::vector<tracing::SpanData> spans) {
    auto& kept = byRequest_[request];
    for (auto& span : spans) {
        byteCount_ += approximateSpanBytes(span);
        ++spanCount_;
        kept.push_back(std::move(span));
    }
    std::size_t dropped = 0;
    while (!byRequest_.empty() && (spanCount_ > limits_.maxSpans || byteCount_ > limits_.maxBytes)) {
        auto oldest = byRequest_.begin();
        byteCount_ -= approximateSpanBytes(oldest->second.front());
        --spanCount_;
        ++dropped;
        oldest->second.pop_front();
        if (oldest->second.empty()) byRequest_.erase(oldest);
    }
    if (auto entry = byRequest_.find(request); entry != byRequest_.end() && entry->second.empty()) {
        byRequest_.erase(entry);
    }
    return dropped;
}

std::vector<tracing::SpanData> RetryStore::takeAll() {
    std::vector<tracing::SpanData> spans;
    spans.reserve(spanCount_);
    for (auto& [request, kept] : byRequest_) std::move(kept.begin(), kept.end(), std::back_inserter(spans));
    byRequest_.clear();
    spanCount_ = 0;
    byteCount_ = 0;
    return spans;
}

}  // namespace telemetry
