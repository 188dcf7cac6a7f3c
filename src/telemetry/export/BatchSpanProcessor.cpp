#include "telemetry/export/BatchSpanProcessor.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorSettings settings)
    : exporter_(std::move(exporter)), settings_(settings), worker_([this] { workerLoop(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::onEnd(tracing::SpanData span) {
    std::lock_guard lock(mutex_);
    // Until the final flush has taken the queue, a span still goes out with it: a span
    // that ends on another thread while the shutdown waits for the worker is not lost.
    if (flushed_ || queue_.size() >= settings_.maxQueueSize) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(span));
    if (queue_.size() >= settings_.maxQueueSize / 2) {
        halfFull_ = true;
        wake_.notify_all();
    }
}

void BatchSpanProcessor::workerLoop() {
    while (true) {
        std::deque<tracing::SpanData> taken;
        {
            std::unique_lock lock(mutex_);
            if (queue_.size() < settings_.maxExportBatchSize) {
                do {
                    const auto deadline = std::chrono::steady_clock::now() + settings_.scheduleDelay;
                    wake_.wait_until(lock, deadline, [this] { return stopping_ || halfFull_; });
                    halfFull_ = false;
                } while (queue_.empty() && !stopping_);
            }
            // What is still queued at a stop is the shutting-down thread's to export.
            if (stopping_) return;
            taken.swap(queue_);
            halfFull_ = false;
        }
        while (!taken.empty()) {
            exportNextBatch(taken);

            // A shutdown waits only for the export under way: the batches not yet sent go
            // back to the front of the queue, for the shutting-down thread to send.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                queue_.insert(queue_.begin(), std::make_move_iterator(taken.begin()),
                              std::make_move_iterator(taken.end()));
                return;
            }
        }
    }
}

void BatchSpanProcessor::exportNextBatch(std::deque<tracing::SpanData>& spans) {
    const auto count = static_cast<long>(std::min(spans.size(), settings_.maxExportBatchSize));
    std::vector<tracing::SpanData> batch(std::make_move_iterator(spans.begin()),
                                         std::make_move_iterator(spans.begin() + count));
    spans.erase(spans.begin(), spans.begin() + count);
    exporter_->exportSpans(std::move(batch), settings_.exportTimeout);
}

void BatchSpanProcessor::shutdown() {
    std::lock_guard once(shutdownMutex_);
    if (shutDown_) return;
    shutDown_ = true;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else if (worker_.joinable()) {
        worker_.join();
    }
    std::deque<tracing::SpanData> remaining;
    {
        std::lock_guard lock(mutex_);
        flushed_ = true;
        remaining.swap(queue_);
    }
    // The same batches as the worker's, one after the other: no request carries more
    // than a batch of new spans, however much was left.
    while (!remaining.empty()) exportNextBatch(remaining);
    exporter_->shutdown();
}

std::size_t BatchSpanProcessor::droppedSpanCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace telemetry
