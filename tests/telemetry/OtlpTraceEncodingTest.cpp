#include "telemetry/TelemetryResource.h"
#include "telemetry/export/Gzip.h"
#include "telemetry/export/OtlpTraceEncoding.h"

#include "ExportRequestDecoding.h"

#include <gtest/gtest.h>

#include <map>

namespace {

tracing::SpanData makeSpan(std::string name, tracing::StatusCode status, std::string description = {}) {
    tracing::SpanData span;
    span.traceId = tracing::newTraceId();
    span.spanId = tracing::newSpanId();
    span.name = std::move(name);
    span.kind = tracing::SpanKind::Internal;
    span.startUnixNanos = 1'700'000'000'123'456'789;
    span.endUnixNanos = 1'700'000'001'000'000'000;
    span.attributes = {{"kiosk.query.type", "getAppInfo"}, {"kiosk.ok", true}, {"kiosk.count", std::int64_t{-42}}};
    span.status = status;
    span.statusDescription = std::move(description);
    span.scope = {"ombrix-candidate", "1.2.3"};
    return span;
}

std::map<std::string, std::string> stringAttributes(const google::protobuf::RepeatedPtrField<ombrix::otlp::KeyValue>& pairs) {
    std::map<std::string, std::string> values;
    for (const auto& pair : pairs) values[pair.key()] = pair.value().string_value();
    return values;
}

TEST(OtlpTraceEncodingTest, EncodesResourceScopeAndSpansWithOtlpFieldsAndCodes) {
    const auto ok = makeSpan("KioskBridge.Query", tracing::StatusCode::Ok);
    const auto failed = makeSpan("KioskBridge.CheckServerURL", tracing::StatusCode::Error, "The request timed out.");
    const auto body = telemetry::encodeExportTraceRequest(makeTelemetryResource("1.2.3"), {ok, failed});

    ombrix::otlp::ExportTraceServiceRequest request;
    ASSERT_TRUE(request.ParseFromString(body));
    ASSERT_EQ(request.resource_spans_size(), 1);
    const auto& resourceSpans = request.resource_spans(0);

    EXPECT_EQ(stringAttributes(resourceSpans.resource().attributes()),
              (std::map<std::string, std::string>{{"service.name", "ombrix-candidate"},
                                                  {"service.version", "1.2.3"},
                                                  {"service.namespace", "ombrix"},
                                                  {"service.instance.id", telemetryInstanceId()},
                                                  {"deployment.environment", "production"}}));
    EXPECT_EQ(resourceSpans.resource().attributes_size(), 5);

    ASSERT_EQ(resourceSpans.scope_spans_size(), 1);
    const auto& scopeSpans = resourceSpans.scope_spans(0);
    EXPECT_EQ(scopeSpans.scope().name(), "ombrix-candidate");
    EXPECT_EQ(scopeSpans.scope().version(), "1.2.3");
    ASSERT_EQ(scopeSpans.spans_size(), 2);

    const auto& first = scopeSpans.spans(0);
    EXPECT_EQ(first.trace_id(), std::string(ok.traceId.begin(), ok.traceId.end()));
    EXPECT_EQ(first.span_id(), std::string(ok.spanId.begin(), ok.spanId.end()));
    EXPECT_TRUE(first.parent_span_id().empty());
    EXPECT_EQ(first.name(), "KioskBridge.Query");
    EXPECT_EQ(first.kind(), 1);  // SPAN_KIND_INTERNAL
    EXPECT_EQ(first.start_time_unix_nano(), 1'700'000'000'123'456'789u);
    EXPECT_EQ(first.end_time_unix_nano(), 1'700'000'001'000'000'000u);
    ASSERT_EQ(first.attributes_size(), 3);
    EXPECT_EQ(first.attributes(0).key(), "kiosk.query.type");
    EXPECT_EQ(first.attributes(0).value().string_value(), "getAppInfo");
    EXPECT_TRUE(first.attributes(1).value().has_bool_value());
    EXPECT_TRUE(first.attributes(1).value().bool_value());
    EXPECT_EQ(first.attributes(2).value().int_value(), -42);
    EXPECT_EQ(first.status().code(), 1);  // STATUS_CODE_OK
    EXPECT_TRUE(first.status().message().empty());

    const auto& second = scopeSpans.spans(1);
    EXPECT_EQ(second.status().code(), 2);  // STATUS_CODE_ERROR
    EXPECT_EQ(second.status().message(), "The request timed out.");
}

TEST(OtlpTraceEncodingTest, SpansOfAnotherScopeGetAScopeEntryOfTheirOwn) {
    auto a = makeSpan("A.One", tracing::StatusCode::Ok);
    auto b = makeSpan("B.One", tracing::StatusCode::Ok);
    b.scope = {"other", "9"};
    auto c = makeSpan("A.Two", tracing::StatusCode::Ok);
    ombrix::otlp::ExportTraceServiceRequest request;
    ASSERT_TRUE(request.ParseFromString(telemetry::encodeExportTraceRequest({}, {a, b, c})));
    const auto& scopes = request.resource_spans(0).scope_spans();
    ASSERT_EQ(scopes.size(), 2);
    EXPECT_EQ(scopes[0].spans_size(), 2);
    EXPECT_EQ(scopes[1].scope().name(), "other");
}

TEST(GzipTest, CompressesToAGzipMemberThatInflatesBack) {
    std::string data;
    for (int i = 0; i < 2000; ++i) data += "KioskBridge.Query " + std::to_string(i) + "\n";
    const auto compressed = telemetry::gzipCompress(data);
    ASSERT_TRUE(compressed.has_value());
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);  // RFC 1952 magic
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_LT(compressed->size(), data.size() / 4);
    EXPECT_EQ(gunzip(*compressed), data);
    EXPECT_EQ(gunzip(*telemetry::gzipCompress("")), "");
}

}  // namespace
