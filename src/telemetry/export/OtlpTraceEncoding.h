#pragma once

#include "telemetry/tracing/Span.h"
#include "telemetry/tracing/TracerProvider.h"

#include <string>
#include <vector>

namespace telemetry {

// The protocol-buffer body of one OTLP trace export request: one resource-spans entry
// for the resource, one scope-spans entry per instrumentation scope (in the order the
// scopes first appear) holding its spans in the order given.
std::string encodeExportTraceRequest(const tracing::Resource& resource, const std::vector<tracing::SpanData>& spans);

}  // namespace telemetry
