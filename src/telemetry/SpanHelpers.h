#pragma once

#include "platform/core/Error.h"
#include "telemetry/tracing/Span.h"

#include <string>

// The three helpers every component reports its activity through. Every span started
// with startSpan is ended with endSpan on every path.

// Starts a root span on the shared tracer (kind internal, start time now) and sets the attributes.
tracing::SpanPtr startSpan(const std::string& name, const tracing::Attributes& attributes = {});

// Marks the span failed: status error with the error's description, plus the attributes
// prefix + ".error" (the description) and prefix + ".error_type" (the error's type name).
void recordError(const tracing::SpanPtr& span, const platform::Error& error, const std::string& prefix);

// Sets the status ok when it is still unset, then ends the span.
void endSpan(const tracing::SpanPtr& span);
