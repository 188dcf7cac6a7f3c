/*
 * Checks how the batch span processor queues ended spans, splits them into export batches, drops
 * spans once the queue is full or after shutdown, and hands the rest to its final export. It does
 * this against an exporter that records each call's span names, timeout and calling thread, and
 * that can block exports on demand. The fixture builds processors with a 250 ms export timeout and
 * the delay, queue size and batch size each test picks. It ends spans named by prefix and index,
 * so order can be compared with names(). Tests hold the exporter to keep the worker inside an
 * export, queue more spans, then release it or let one export through, and watch where each span
 * goes.
 */
#include "telemetry/export/BatchSpanProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One exportSpans call as the exporter saw it; the thread lets tests tell the worker's exports
// from those run by the thread calling shutdown.
struct ExportedBatch {
    std::vector<std::string> names;
    std::chrono::milliseconds timeout;
    std::thread::id thread;
};

// Keeps every batch; can be made to hold an export until released.
class RecordingExporter final : public telemetry::SpanExporter {
public:
    // Records the batch and notifies before blocking, so waitForSpans already counts a batch whose
    // export is still held. running_ counts calls inside at once, and a maxRunning of 1 proves no
    // two exports overlapped.
    telemetry::ExportResult exportSpans(std::vector<tracing::SpanData> spans, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(mutex_);
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        ExportedBatch batch{{}, timeout, std::this_thread::get_id()};
        for (auto& span : spans) batch.names.push_back(span.name);
        batches_.push_back(std::move(batch));
        changed_.notify_all();
        // While held, a call goes on only by using up a pass from letOneThrough; after release()
        // it goes on whatever passes_ holds.
        changed_.wait(lock, [&] { return !holding_ || passes_ > 0; });
        if (holding_) --passes_;
        --running_;
        return telemetry::ExportResult::Success;
    }
    // Noting the batch count here lets tests prove the final export came before the exporter was
    // shut down; shutdowns_ shows it was shut down once.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        batchesBeforeShutdown_ = batches_.size();
        ++shutdowns_;
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Lets the export that is waiting now go on; later ones are still held.
    void letOneThrough() {
        {
            std::lock_guard lock(mutex_);
            ++passes_;
        }
        changed_.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Counts span names across all batches, held ones included; returns false if the count is not
    // reached within the timeout, which one test uses to prove nothing was sent.
    bool waitForSpans(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return spanCountLocked() >= count; });
    }
    std::vector<ExportedBatch> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<std::size_t> batchSizes() {
        std::vector<std::size_t> sizes;
        for (const auto& batch : batches()) sizes.push_back(batch.names.size());
        return sizes;
    }
    std::vector<std::string> allNames() {
        std::vector<std::string> names;
        for (const auto& batch : batches()) names.insert(names.end(), batch.names.begin(), batch.names.end());
        return names;
    }
    int maxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }
    int shutdowns() {
        std::lock_guard lock(mutex_);
        return shutdowns_;
    }
    std::size_t batchesBeforeShutdown() {
        std::lock_guard lock(mutex_);
        return batchesBeforeShutdown_;
    }

private:
    // Caller must hold mutex_.
    std::size_t spanCountLocked() const {
        std::size_t count = 0;
        for (const auto& batch : batches_) count += batch.names.size();
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ExportedBatch> batches_;
    bool holding_ = false;
    // Exports allowed through while holding_; each one lets exactly one waiting call finish.
    int passes_ = 0;
    int running_ = 0;
    int maxRunning_ = 0;
    int shutdowns_ = 0;
    std::size_t batchesBeforeShutdown_ = 0;
};

tracing::SpanData span(std::string name) {
    tracing::SpanData data;
    data.name = std::move(name);
    return data;
}

// Names prefix+i for i in [from, to): ("S", 0, 3) gives S0, S1, S2; empty when from >= to.
std::vector<std::string> names(const std::string& prefix, int from, int to) {
    std::vector<std::string> result;
    for (int i = from; i < to; ++i) result.push_back(prefix + std::to_string(i));
    return result;
}

class BatchSpanProcessorTest : public testing::Test {
protected:
    std::shared_ptr<RecordingExporter> exporter = std::make_shared<RecordingExporter>();

    // The 250 ms in second place is the export timeout that the tests expect to see in each batch.
    std::unique_ptr<telemetry::BatchSpanProcessor> makeProcessor(std::chrono::milliseconds delay, std::size_t queue,
                                                                 std::size_t batch) {
        return std::make_unique<telemetry::BatchSpanProcessor>(
            exporter, telemetry::BatchSpanProcessorSettings{delay, 250ms, queue, batch});
    }
    void end(telemetry::BatchSpanProcessor& processor, const std::string& prefix, int from, int to) {
        for (const auto& name : names(prefix, from, to)) processor.onEnd(span(name));
    }
};

TEST_F(BatchSpanProcessorTest, DefaultsAreThoseOfTheApplication) {
    const telemetry::BatchSpanProcessorSettings defaults;
    EXPECT_EQ(defaults.scheduleDelay, 5s);
    EXPECT_EQ(defaults.exportTimeout, 30s);
    EXPECT_EQ(defaults.maxQueueSize, 2048u);
    EXPECT_EQ(defaults.maxExportBatchSize, 512u);
}

TEST_F(BatchSpanProcessorTest, QueuedSpansGoOutAfterTheScheduleDelayWithTheExportTimeout) {
    auto processor = makeProcessor(150ms, 100, 10);
    const auto start = std::chrono::steady_clock::now();
    end(*processor, "S", 0, 3);
    ASSERT_TRUE(exporter->waitForSpans(3));
    // Lower bound of 100 ms against the 150 ms delay: proves the worker waited, with slack for
    // timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    const auto batches = exporter->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].names, names("S", 0, 3));
    EXPECT_EQ(batches[0].timeout, 250ms);
}

TEST_F(BatchSpanProcessorTest, TakesTheWholeQueueAndExportsItInBatchesOneAtATime) {
    auto processor = makeProcessor(20ms, 100, 4);
    exporter->hold();
    end(*processor, "S", 0, 1);
    ASSERT_TRUE(exporter->waitForSpans(1));
    // While the worker is exporting, ten more are queued; it takes all ten at once.
    end(*processor, "S", 1, 11);
    exporter->release();
    ASSERT_TRUE(exporter->waitForSpans(11));
    // S0 goes alone; S1 to S10 queue while it is held, and the worker takes all ten and cuts them
    // by the batch size of 4 into 4, 4 and 2.
    EXPECT_EQ(exporter->batchSizes(), (std::vector<std::size_t>{1, 4, 4, 2}));
    EXPECT_EQ(exporter->allNames(), names("S", 0, 11));
    EXPECT_EQ(exporter->maxRunning(), 1);
}

TEST_F(BatchSpanProcessorTest, WaitIsCutShortOnlyWhenTheQueueReachesHalfItsSize) {
    // Queue 20, batch 16, a 60 s delay: 9 spans stay below half the queue and nothing goes out in
    // 300 ms; the tenth reaches 10 and wakes the worker, which sends all ten in one batch.
    auto processor = makeProcessor(std::chrono::milliseconds(60'000), 20, 16);
    end(*processor, "S", 0, 9);
    EXPECT_FALSE(exporter->waitForSpans(1, 300ms));
    end(*processor, "S", 9, 10);
    ASSERT_TRUE(exporter->waitForSpans(10));
    EXPECT_EQ(exporter->batchSizes(), (std::vector<std::size_t>{10}));
}

TEST_F(BatchSpanProcessorTest, AFullQueueDropsFurtherSpans) {
    // First leaves the queue for the held export; of the next 12, eight fill the queue of 8 and
    // the last four are dropped.
    auto processor = makeProcessor(20ms, 8, 8);
    exporter->hold();
    end(*processor, "First", 0, 1);
    ASSERT_TRUE(exporter->waitForSpans(1));
    end(*processor, "S", 0, 12);
    EXPECT_EQ(processor->droppedSpanCount(), 4u);
    exporter->release();
    ASSERT_TRUE(exporter->waitForSpans(9));
    processor->shutdown();
    auto exported = exporter->allNames();
    exported.erase(exported.begin());
    EXPECT_EQ(exported, names("S", 0, 8));
}

TEST_F(BatchSpanProcessorTest, ShutdownExportsWhatIsQueuedOnceOnTheCallingThread) {
    // Fewer than a batch: the worker keeps waiting, so only the shutdown can send them.
    auto processor = makeProcessor(std::chrono::milliseconds(60'000), 100, 64);
    end(*processor, "S", 0, 6);
    const auto start = std::chrono::steady_clock::now();
    processor->shutdown();
    // Well under the 60 s delay: shutdown exports at once instead of waiting for the worker's
    // schedule.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    const auto batches = exporter->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].names, names("S", 0, 6));
    // The final export ran on the thread that called shutdown.
    EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
    EXPECT_EQ(exporter->shutdowns(), 1);
    EXPECT_EQ(exporter->batchesBeforeShutdown(), 1u);

    // Spans ending afterwards are dropped, and a second shutdown does nothing.
    end(*processor, "Late", 0, 3);
    processor->shutdown();
    EXPECT_EQ(exporter->batches().size(), 1u);
    EXPECT_EQ(exporter->shutdowns(), 1);
}

TEST_F(BatchSpanProcessorTest, ShutdownLetsTheRunningExportFinishFirst) {
    auto processor = makeProcessor(20ms, 100, 4);
    exporter->hold();
    end(*processor, "Running", 0, 1);
    ASSERT_TRUE(exporter->waitForSpans(1));
    end(*processor, "Queued", 0, 2);
    auto shutdown = std::async(std::launch::async, [&] { processor->shutdown(); });
    // Still pending after 200 ms: shutdown is blocked on the held export.
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
    exporter->release();
    shutdown.get();
    EXPECT_EQ(exporter->allNames(), (std::vector<std::string>{"Running0", "Queued0", "Queued1"}));
    EXPECT_EQ(exporter->maxRunning(), 1);
}

// A rebuild or the exit waits for the export the worker is running, then sends what is
// left (the worker's unsent batches first, then the queue) in batches of its own.
TEST_F(BatchSpanProcessorTest, ShutdownStopsTheWorkerAfterItsExportAndSendsTheRestInBatches) {
    auto processor = makeProcessor(20ms, 100, 4);
    exporter->hold();
    end(*processor, "First", 0, 1);
    ASSERT_TRUE(exporter->waitForSpans(1));
    // Queued while the first export runs: the worker takes all ten next, in three batches.
    end(*processor, "Taken", 0, 10);
    exporter->letOneThrough();
    // After First, the worker has taken all ten Taken spans and is held inside its first batch,
    // Taken0 to Taken3.
    ASSERT_TRUE(exporter->waitForSpans(1 + 4));
    end(*processor, "Queued", 0, 3);

    // Written before shutdown runs and read only after get(), which orders the two threads.
    std::thread::id shuttingDown;
    auto shutdown = std::async(std::launch::async, [&] {
        shuttingDown = std::this_thread::get_id();
        processor->shutdown();
    });
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
    // Ended on another thread while the shutdown waits for the worker: still in time.
    std::thread([&] { processor->onEnd(span("EndedWhileStopping")); }).join();
    exporter->release();
    shutdown.get();

    const auto batches = exporter->batches();
    ASSERT_EQ(batches.size(), 5u);
    EXPECT_EQ(batches[0].names, names("First", 0, 1));
    EXPECT_EQ(batches[1].names, names("Taken", 0, 4));
    EXPECT_EQ(batches[2].names, names("Taken", 4, 8));
    // The worker's two unsent spans fill a batch of 4 together with the first two queued ones.
    EXPECT_EQ(batches[3].names, (std::vector<std::string>{"Taken8", "Taken9", "Queued0", "Queued1"}));
    EXPECT_EQ(batches[4].names, (std::vector<std::string>{"Queued2", "EndedWhileStopping"}));
    for (std::size_t i = 2; i < batches.size(); ++i) {
        EXPECT_EQ(batches[i].thread, shuttingDown) << i;
        EXPECT_EQ(batches[i].timeout, 250ms) << i;
    }
    EXPECT_EQ(exporter->maxRunning(), 1);
    EXPECT_EQ(exporter->shutdowns(), 1);
    EXPECT_EQ(exporter->batchesBeforeShutdown(), 5u);

    // After the final export, spans are dropped.
    processor->onEnd(span("AfterTheEnd"));
    EXPECT_EQ(exporter->batches().size(), 5u);
    // Only AfterTheEnd counts; the spans sent on shutdown were not dropped.
    EXPECT_EQ(processor->droppedSpanCount(), 1u);
}

// Whatever the worker managed to send before the shutdown, no export carries more than a
// batch, and every span goes out exactly once, in the order the spans ended.
TEST_F(BatchSpanProcessorTest, ShutdownWithManyBatchesQueuedExportsAtMostABatchAtATime) {
    // 2049 is past half of the 4096 queue, so the worker surely wakes; it is also more than four
    // batches of 512, so at least five exports follow.
    constexpr int spanCount = 2049;
    // A queue of twice the default, so that none is dropped however late the worker wakes
    // (at half the queue); it starts its first batch and the shutdown has the rest.
    auto processor = std::make_unique<telemetry::BatchSpanProcessor>(
        exporter, telemetry::BatchSpanProcessorSettings{60s, 30s, 4096, 512});
    exporter->hold();
    end(*processor, "S", 0, spanCount);
    ASSERT_TRUE(exporter->waitForSpans(1));
    auto shutdown = std::async(std::launch::async, [&] { processor->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
    exporter->release();
    shutdown.get();

    EXPECT_EQ(processor->droppedSpanCount(), 0u);
    EXPECT_EQ(exporter->allNames(), names("S", 0, spanCount));
    const auto sizes = exporter->batchSizes();
    EXPECT_GE(sizes.size(), 5u);
    for (const auto size : sizes) EXPECT_LE(size, 512u);
    // Worker and shutdown exports alike carry the configured 30 s timeout.
    for (const auto& batch : exporter->batches()) EXPECT_EQ(batch.timeout, 30s);
    EXPECT_EQ(exporter->maxRunning(), 1);
}

}  // namespace
