/*
 * Checks that RetryStore gives back kept spans ordered by request number rather than by arrival,
 * and drops spans one by one from the front of that order once a span-count or byte limit is
 * exceeded. keep returns how many spans it dropped, and takeAll empties the store. The byte cost
 * of a span comes from heldSpanBytes. The last test measures real heap growth against byteCount,
 * to show that the count covers the memory the spans hold.
 */
#include "telemetry/export/RetryStore.h"

#include "support/HeapInUse.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Names = std::vector<std::string>;

// Every span from one call gets the same payload attribute. With one-character names, every span
// then has the same cost, so limits can be written as multiples of one span.
std::vector<tracing::SpanData> spans(std::initializer_list<const char*> names, std::size_t payloadBytes = 0) {
    std::vector<tracing::SpanData> result;
    for (const char* name : names) {
        tracing::SpanData span;
        span.name = name;
        if (payloadBytes > 0) span.attributes.emplace_back("kiosk.query.payload", std::string(payloadBytes, 'p'));
        result.push_back(std::move(span));
    }
    return result;
}

Names names(const std::vector<tracing::SpanData>& spans) {
    Names result;
    for (const auto& span : spans) result.push_back(span.name);
    return result;
}

// Request numbers 2, 0 and 5 arrive out of order, and the empty request 5 adds nothing.
TEST(RetryStoreTest, GivesBackEverySpanOldestRequestFirstAndEmptiesItself) {
    telemetry::RetryStore store;
    EXPECT_EQ(store.keep(2, spans({"C"})), 0u);
    // A late failure of an earlier request still goes out first.
    EXPECT_EQ(store.keep(0, spans({"A", "B"})), 0u);
    EXPECT_EQ(store.keep(5, spans({})), 0u);
    EXPECT_EQ(store.spanCount(), 3u);
    EXPECT_EQ(names(store.takeAll()), (Names{"A", "B", "C"}));
    EXPECT_EQ(store.spanCount(), 0u);
    EXPECT_EQ(store.byteCount(), 0u);
    // A second takeAll on the emptied store returns nothing.
    EXPECT_TRUE(store.takeAll().empty());
}

TEST(RetryStoreTest, BeyondTheLimitsTheOldestSpansAreDroppedFirst) {
    const std::size_t payload = 1000;
    // Measured with the same payload as the cases, so each limit is an exact number of spans.
    const std::size_t oneSpan = telemetry::heldSpanBytes(spans({"A"}, payload).front());
    struct Case {
        const char* what;
        telemetry::RetryLimits limits;
        std::vector<std::size_t> droppedPerKeep;
        Names kept;
    };
    // Trace for "by bytes" (limit 2 spans' worth): A is kept. B and C make 3, so A drops (1). D
    // and E make 4, so B and C drop (2), leaving D and E. With a one-span limit, dropping still
    // goes span by span: C survives the second keep, then C and D drop.
    const Case cases[] = {
        {"within both limits", {5, 5 * oneSpan}, {0, 0, 0}, {"A", "B", "C", "D", "E"}},
        {"by count", {3, 100 * oneSpan}, {0, 0, 2}, {"C", "D", "E"}},
        {"by bytes", {100, 2 * oneSpan}, {0, 1, 2}, {"D", "E"}},
        {"a request larger than the limit on its own", {1, 100 * oneSpan}, {0, 2, 2}, {"E"}},
    };
    for (const auto& c : cases) {
        telemetry::RetryStore store(c.limits);
        std::vector<std::size_t> dropped;
        dropped.push_back(store.keep(0, spans({"A"}, payload)));
        dropped.push_back(store.keep(1, spans({"B", "C"}, payload)));
        dropped.push_back(store.keep(2, spans({"D", "E"}, payload)));
        EXPECT_EQ(dropped, c.droppedPerKeep) << c.what;
        EXPECT_LE(store.spanCount(), c.limits.maxSpans) << c.what;
        EXPECT_LE(store.byteCount(), c.limits.maxBytes) << c.what;
        // All spans cost the same, so the byte count must equal kept spans times oneSpan exactly.
        EXPECT_EQ(store.byteCount(), c.kept.size() * oneSpan) << c.what;
        EXPECT_EQ(names(store.takeAll()), c.kept) << c.what;
    }
}

// The oldest are the spans that would go out first: a late failure of an earlier request
// loses its spans before those of later requests.
TEST(RetryStoreTest, ALateFailureOfAnEarlierRequestIsDroppedFirst) {
    // Only the 3-span limit matters here, since 1 MiB is far above these payload-free spans.
    telemetry::RetryStore store({3, 1024 * 1024});
    EXPECT_EQ(store.keep(4, spans({"Later1", "Later2"})), 0u);
    // Request 1 sorts before request 4, so its first span is the oldest and is the one dropped.
    EXPECT_EQ(store.keep(1, spans({"Earlier1", "Earlier2"})), 1u);
    EXPECT_EQ(names(store.takeAll()), (Names{"Earlier2", "Later1", "Later2"}));
}

TEST(RetryStoreTest, ASpanCostsItsTextsAndAFixedAmount) {
    tracing::SpanData small;
    small.name = "A";
    tracing::SpanData large = small;
    large.attributes.emplace_back("kiosk.query.payload", std::string(4096, 'x'));
    large.attributes.emplace_back("kiosk.query.body_count", std::int64_t{1});
    large.statusDescription = std::string(100, 'e');
    EXPECT_GT(telemetry::heldSpanBytes(small), 0u);
    // GE rather than EQ: the integer attribute, the keys and the fixed amount only add to the two
    // texts.
    EXPECT_GE(telemetry::heldSpanBytes(large), telemetry::heldSpanBytes(small) + 4096 + 100);
}

// The byte limit bounds the memory the waiting spans really hold, whatever holds it: a
// short text in a large buffer, many attributes, long names. The allocator's own count
// of what it handed out is the measure, not the lengths of the texts.
TEST(RetryStoreTest, TheByteLimitBoundsTheMemoryTheWaitingSpansHold) {
    struct Case {
        const char* what;
        std::function<tracing::SpanData()> make;
    };
    const Case cases[] = {
        {"a short text left in a large buffer",
         [] {
             tracing::SpanData span;
             span.name = "KioskBridge.Query";
             std::string text;
             text.reserve(64 * 1024);
             text.assign(100, 't');
             span.attributes.emplace_back("kiosk.query.payload", std::move(text));
             return span;
         }},
        {"texts at the span's limit",
         [] {
             tracing::SpanData span;
             span.name = "KioskBridge.Query";
             span.attributes.emplace_back("kiosk.query.payload", std::string(4096, 'p'));
             span.attributes.emplace_back("kiosk.query.response", std::string(4096, 'r'));
             span.statusDescription = std::string(4096, 'e');
             return span;
         }},
        {"many small attributes",
         [] {
             tracing::SpanData span;
             span.name = "A";
             for (int i = 0; i < 40; ++i) span.attributes.emplace_back("k" + std::to_string(i), std::int64_t{i});
             return span;
         }},
        {"an attribute list with room for many",
         [] {
             tracing::SpanData span;
             span.name = "A";
             // Room for 200 attributes with only one in use: the reserved list is what has to be
             // counted.
             span.attributes.reserve(200);
             span.attributes.emplace_back("loader.pid", std::int64_t{1});
             return span;
         }},
        {"long names and keys",
         [] {
             tracing::SpanData span;
             span.name = std::string(300, 'n');
             span.scope = {std::string(100, 's'), std::string(100, 'v')};
             span.attributes.emplace_back(std::string(200, 'k'), true);
             return span;
         }},
    };
    constexpr std::size_t limit = 1024 * 1024;
    constexpr std::size_t slack = 64 * 1024;  // the allocator's own caches and the store's index
    for (const auto& c : cases) {
        // A span limit of a million never binds for 64 × 16 = 1024 spans, so only the byte limit
        // drops spans.
        telemetry::RetryStore store({1'000'000, limit});
        // Taken after the store exists, so only the spans kept afterwards are measured.
        const std::size_t before = heapBytesInUse();
        for (std::uint64_t request = 0; request < 64; ++request) {
            std::vector<tracing::SpanData> spans;
            for (int i = 0; i < 16; ++i) spans.push_back(c.make());
            store.keep(request, std::move(spans));
        }
        const std::size_t after = heapBytesInUse();
        // Clamped to zero, because the heap in use can shrink and unsigned subtraction would wrap.
        const std::size_t held = after > before ? after - before : 0;
        EXPECT_GT(store.spanCount(), 0u) << c.what;
        EXPECT_LE(store.byteCount(), limit) << c.what;
        // The count does not understate what the spans hold, so the limit holds for memory.
        // It counts glibc's blocks; a sanitizer's allocator rounds them up further.
        const std::size_t rounding = heapIsASanitizersAllocator() ? store.byteCount() / 4 : 0;
        EXPECT_LE(held, store.byteCount() + rounding + slack) << c.what;
        // The heap growth must stay within the limit itself, not just within the store's count.
        EXPECT_LE(held, limit + rounding + slack) << c.what;
    }
}

}  // namespace
