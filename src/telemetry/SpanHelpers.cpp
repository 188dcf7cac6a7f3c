/*
 * Wraps the shared manager's tracer: startSpan opens an internal span with optional attributes,
 * recordError marks one failed, and endSpan closes it while keeping any error status set before.
 */
#include "telemetry/SpanHelpers.h"

#include "telemetry/OpenTelemetryManager.h"

tracing::SpanPtr startSpan(const std::string& name, const tracing::Attributes& attributes) {
    // The tracer is looked up on every call rather than kept, so a span follows the manager's
    // current pipeline, or gets the no-op tracer before any.
    auto span = OpenTelemetryManager::shared().tracer()->startSpan(name, tracing::SpanKind::Internal);
    // The attributes are the caller's: of a long text the span copies only what it keeps.
    if (!attributes.empty()) span->setAttributes(attributes);
    return span;
}

// Does not end the span; with prefix "check" the attributes are "check.error" and
// "check.error_type".
void recordError(const tracing::SpanPtr& span, const platform::Error& error, const std::string& prefix) {
    const std::string description = error.localizedDescription();
    span->setStatus(tracing::StatusCode::Error, description);
    span->setAttribute(prefix + ".error", description);
    span->setAttribute(prefix + ".error_type", error.typeName);
}

void endSpan(const tracing::SpanPtr& span) {
    if (span->status() == tracing::StatusCode::Unset) span->setStatus(tracing::StatusCode::Ok);
    span->end();
}
