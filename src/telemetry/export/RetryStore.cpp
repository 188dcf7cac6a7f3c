#include "telemetry/export/RetryStore.h"

#include <algorithm>
#include <string>

namespace telemetry {

namespace {

// What the allocator adds to each block it hands out: its header and the rounding up.
constexpr std::size_t allocationOverhead = 3 * sizeof(void*);

// A string's own heap buffer; short texts live inside the string object and have none.
std::size_t heapBytes(const std::string& text) {
    static const std::size_t inlineCapacity = std::string().capacity();
    return text.capacity() > inlineCapacity ? text.capacity() + 1 + allocationOverhead : 0;
}

// A span's place in the store: its share of a block of the deque, which holds as many
// entries as fit in 512 bytes (one when an entry is larger), with the block's index.
constexpr std::size_t entriesPerBlock = sizeof(RetryStore::Entry) < 512 ? 512 / sizeof(RetryStore::Entry) : 1;
constexpr std::size_t entryBytes =
    (entriesPerBlock * sizeof(RetryStore::Entry) + allocationOverhead + entriesPerBlock - 1) / entriesPerBlock +
    sizeof(void*);

}  // namespace

std::size_t heldSpanBytes(const tracing::SpanData& span) {
    std::size_t bytes = entryBytes + heapBytes(span.name) + heapBytes(span.statusDescription) +
                        heapBytes(span.scope.name) + heapBytes(span.scope.version);
    if (span.attributes.capacity() > 0) {
        bytes += span.attributes.capacity() * sizeof(tracing::Attributes::value_type) + allocationOverhead;
    }
    for (const auto& [key, value] : span.attributes) {
        bytes += heapBytes(key) + (value.isString() ? heapBytes(value.asString()) : 0);
    }
    return bytes;
}

RetryStore::RetryStore(RetryLimits limits) : limits_(limits) {}

std::size_t RetryStore::keep(std::uint64_t request, std::vector<tracing::SpanData> spans) {
    // After every span of this request or an earlier one: almost always the end.
    auto position = std::upper_bound(waiting_.begin(), waiting_.end(), request,
                                     [](std::uint64_t number, const Entry& entry) { return number < entry.request; });
    std::size_t index = static_cast<std::size_t>(position - waiting_.begin());
    for (auto& span : spans) {
        const std::size_t bytes = heldSpanBytes(span);
        byteCount_ += bytes;
        waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(index++), Entry{request, bytes, std::move(span)});
    }
    std::size_t dropped = 0;
    while (!waiting_.empty() && (waiting_.size() > limits_.maxSpans || byteCount_ > limits_.maxBytes)) {
        // The figure it came in with: moving entries about may have swapped buffers between them.
        byteCount_ -= waiting_.front().bytes;
        waiting_.pop_front();
        ++dropped;
    }
    return dropped;
}

std::vector<tracing::SpanData> RetryStore::takeAll() {
    std::vector<tracing::SpanData> spans;
    spans.reserve(waiting_.size());
    for (auto& entry : waiting_) spans.push_back(std::move(entry.span));
    waiting_.clear();
    byteCount_ = 0;
    return spans;
}

}  // namespace telemetry
