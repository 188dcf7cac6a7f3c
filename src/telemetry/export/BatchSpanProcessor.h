#pragma once

#include "telemetry/export/SpanExporter.h"
#include "telemetry/tracing/Span.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace telemetry {

struct BatchSpanProcessorSettings {
    std::chrono::milliseconds scheduleDelay = std::chrono::seconds(5);
    std::chrono::milliseconds exportTimeout = std::chrono::seconds(30);
    std::size_t maxQueueSize = 2048;
    std::size_t maxExportBatchSize = 512;
};

// Queues ended spans and exports them from a worker thread of its own: the worker waits
// while fewer than a batch are queued (one schedule delay at a time, woken early once
// the queue is half full), then takes the whole queue and exports it in batches, one
// batch after the other. Ending a span never waits on the export; a full queue drops.
class BatchSpanProcessor final : public tracing::SpanProcessor {
public:
    BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorSettings settings = {});
    ~BatchSpanProcessor() override;

    void onEnd(tracing::SpanData span) override;
    // Stops the worker after the export it is running, then exports everything still
    // queued (the worker's unsent batches first) on the calling thread, in batches one
    // after the other, and shuts the exporter down: the call waits for the worker's export
    // and then for one export per batch left. Spans that end before the final export has
    // taken the queue are in it; later ones are dropped.
    void shutdown() override;

    std::size_t droppedSpanCount() const;

private:
    void workerLoop();
    // Exports the first batch of the spans and removes it from them.
    void exportNextBatch(std::deque<tracing::SpanData>& spans);

    const std::shared_ptr<SpanExporter> exporter_;
    const BatchSpanProcessorSettings settings_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<tracing::SpanData> queue_;
    bool halfFull_ = false;
    bool stopping_ = false;  // the worker ends after the export it is running
    bool flushed_ = false;   // the final export has taken the queue
    std::size_t dropped_ = 0;

    std::mutex shutdownMutex_;
    bool shutDown_ = false;
    std::thread worker_;  // started last, once everything it uses exists
};

}  // namespace telemetry
