/*
 * Collects ended spans in a mutex-guarded vector for tests to inspect.
 */
#pragma once

#include "telemetry/tracing/Span.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Keeps every ended span in memory, for assertions.
class InMemorySpanProcessor final : public tracing::SpanProcessor {
public:
    void onEnd(tracing::SpanData span) override {
        std::lock_guard lock(mutex_);
        // Spans ending after shutdown() are dropped; clear() empties the vector but does not undo
        // shutdown.
        if (!shutDown_) spans_.push_back(std::move(span));
    }
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
    }
    std::vector<tracing::SpanData> spans() const {
        std::lock_guard lock(mutex_);
        return spans_;
    }
    std::vector<tracing::SpanData> spansNamed(const std::string& name) const {
        std::vector<tracing::SpanData> found;
        // Filters a copy taken under the lock, so the lock is not held while comparing names.
        for (auto& span : spans()) {
            if (span.name == name) found.push_back(span);
        }
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        spans_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<tracing::SpanData> spans_;
    bool shutDown_ = false;
};
