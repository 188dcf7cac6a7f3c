#include "telemetry/export/RetryStore.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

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
    EXPECT_TRUE(store.takeAll().empty());
}

TEST(RetryStoreTest, BeyondTheLimitsTheOldestSpansAreDroppedFirst) {
    const std::size_t payload = 1000;
    const std::size_t oneSpan = telemetry::approximateSpanBytes(spans({"A"}, payload).front());
    struct Case {
        const char* what;
        telemetry::RetryLimits limits;
        std::vector<std::size_t> droppedPerKeep;
        Names kept;
    };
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
        EXPECT_EQ(store.byteCount(), c.kept.size() * oneSpan) << c.what;
        EXPECT_EQ(names(store.takeAll()), c.kept) << c.what;
    }
}

// The oldest are the spans that would go out first: a late failure of an earlier request
// loses its spans before those of later requests.
TEST(RetryStoreTest, ALateFailureOfAnEarlierRequestIsDroppedFirst) {
    telemetry::RetryStore store({3, 1024 * 1024});
    EXPECT_EQ(store.keep(4, spans({"Later1", "Later2"})), 0u);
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
    EXPECT_GT(telemetry::approximateSpanBytes(small), 0u);
    EXPECT_GE(telemetry::approximateSpanBytes(large), telemetry::approximateSpanBytes(small) + 4096 + 100);
}

}  // namespace
