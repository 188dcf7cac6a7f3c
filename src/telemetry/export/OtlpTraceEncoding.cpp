/*
 * Encodes a resource and its spans into one protobuf ExportTraceServiceRequest built in an arena.
 * Every span is filed under a scope entry chosen by matching both scope name and version. Every
 * text goes through validUtf8 first, while ids are written as raw bytes.
 */
#include "telemetry/export/OtlpTraceEncoding.h"

#include "platform/core/Utf8.h"
#include "telemetry/proto/trace_export.pb.h"

#include <google/protobuf/arena.h>

namespace telemetry {

namespace {

// Every string field of the request is UTF-8, whatever the span was given: a collector
// that checks, as OTLP expects, would refuse the whole request otherwise.
std::string text(const std::string& value) { return platform::validUtf8(value); }

// Reserving first means adding many attributes does not regrow the repeated field. A value that is
// neither a string nor a bool is written as an integer, the only other kind AttributeValue holds.
void encodeAttributes(const tracing::Attributes& attributes,
                      google::protobuf::RepeatedPtrField<ombrix::otlp::KeyValue>& target) {
    target.Reserve(static_cast<int>(attributes.size()));
    for (const auto& [key, value] : attributes) {
        auto* pair = target.Add();
        pair->set_key(text(key));
        auto* any = pair->mutable_value();
        if (value.isString()) {
            any->set_string_value(text(value.asString()));
        } else if (value.isBool()) {
            any->set_bool_value(value.asBool());
        } else {
            any->set_int_value(value.asInt());
        }
    }
}

// The value after the switch is reached only for a kind that is not one of the listed enumerators.
ombrix::otlp::Span::SpanKind encodeKind(tracing::SpanKind kind) {
    switch (kind) {
        case tracing::SpanKind::Internal: return ombrix::otlp::Span::SPAN_KIND_INTERNAL;
        case tracing::SpanKind::Server: return ombrix::otlp::Span::SPAN_KIND_SERVER;
        case tracing::SpanKind::Client: return ombrix::otlp::Span::SPAN_KIND_CLIENT;
        case tracing::SpanKind::Producer: return ombrix::otlp::Span::SPAN_KIND_PRODUCER;
        case tracing::SpanKind::Consumer: return ombrix::otlp::Span::SPAN_KIND_CONSUMER;
    }
    return ombrix::otlp::Span::SPAN_KIND_UNSPECIFIED;
}

// Only an Error status carries a message. Unset and Ok leave it empty even if a description was
// set.
void encodeStatus(const tracing::SpanData& span, ombrix::otlp::Status& status) {
    switch (span.status) {
        case tracing::StatusCode::Unset: status.set_code(ombrix::otlp::Status::STATUS_CODE_UNSET); break;
        case tracing::StatusCode::Ok: status.set_code(ombrix::otlp::Status::STATUS_CODE_OK); break;
        case tracing::StatusCode::Error:
            status.set_code(ombrix::otlp::Status::STATUS_CODE_ERROR);
            status.set_message(text(span.statusDescription));
            break;
    }
}

void encodeSpan(const tracing::SpanData& span, ombrix::otlp::Span& target) {
    // The trace id's 16 bytes and the span id's 8 bytes are copied as raw bytes, not as hex text.
    target.set_trace_id(span.traceId.data(), span.traceId.size());
    target.set_span_id(span.spanId.data(), span.spanId.size());
    target.set_name(text(span.name));
    target.set_kind(encodeKind(span.kind));
    // The protobuf time fields are unsigned, so the signed nanosecond counts are cast.
    target.set_start_time_unix_nano(static_cast<std::uint64_t>(span.startUnixNanos));
    target.set_end_time_unix_nano(static_cast<std::uint64_t>(span.endUnixNanos));
    encodeAttributes(span.attributes, *target.mutable_attributes());
    encodeStatus(span, *target.mutable_status());
}

}  // namespace

std::string encodeExportTraceRequest(const tracing::Resource& resource, const std::vector<tracing::SpanData>& spans) {
    // One arena for the whole message tree: a batch has thousands of small parts.
    google::protobuf::ArenaOptions options;
    options.start_block_size = 64 * 1024;
    options.max_block_size = 1024 * 1024;
    google::protobuf::Arena arena(options);
    // The message and all its parts belong to the arena and are freed with it, after serialization
    // has copied them into the string.
    auto& request = *google::protobuf::Arena::CreateMessage<ombrix::otlp::ExportTraceServiceRequest>(&arena);
    // All spans share this one resource entry.
    auto* resourceSpans = request.add_resource_spans();
    encodeAttributes(resource.attributes, *resourceSpans->mutable_resource()->mutable_attributes());

    for (const auto& span : spans) {
        ombrix::otlp::ScopeSpans* scopeSpans = nullptr;
        // This is a linear scan of the scope entries for each span. Spans from scopes with the
        // same name but different versions get separate entries.
        for (auto& existing : *resourceSpans->mutable_scope_spans()) {
            if (existing.scope().name() == span.scope.name && existing.scope().version() == span.scope.version) {
                scopeSpans = &existing;
                break;
            }
        }
        if (scopeSpans == nullptr) {
            scopeSpans = resourceSpans->add_scope_spans();
            scopeSpans->mutable_scope()->set_name(text(span.scope.name));
            scopeSpans->mutable_scope()->set_version(text(span.scope.version));
        }
        encodeSpan(span, *scopeSpans->add_spans());
    }
    // With no spans, the request holds only the resource and its attributes.
    return request.SerializeAsString();
}

}  // namespace telemetry
