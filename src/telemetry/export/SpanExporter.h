#pragma once

#include "telemetry/tracing/Span.h"

#include <chrono>
#include <vector>

namespace telemetry {

enum class ExportResult { Success, Failure };

// Sends batches of ended spans somewhere. The batch processor calls exportSpans for one
// batch at a time; shutdown comes once, after the last batch.
class SpanExporter {
public:
    SpanExporter() = default;
    virtual ~SpanExporter() = default;
    SpanExporter(const SpanExporter&) = delete;
    SpanExporter& operator=(const SpanExporter&) = delete;

    virtual ExportResult exportSpans(std::vector<tracing::SpanData> spans, std::chrono::milliseconds timeout) = 0;
    virtual void shutdown() = 0;
};

}  // namespace telemetry
