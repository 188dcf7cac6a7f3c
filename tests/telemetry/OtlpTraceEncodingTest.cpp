/*
 * Tests the OTLP trace encoder and the gzip helper. Spans are built with fixed times and
 * attributes of each value type, encoded together with a resource, and read back through the
 * generated protobuf classes to check resource attributes, scope grouping, span fields, enum codes
 * and status. A hand-written wire namespace produces protobuf varints, tags and length-delimited
 * fields, so one test can compare the encoder's bytes with a request assembled independently. The
 * last test feeds ill-formed UTF-8 into every kind of string and expects replacement characters in
 * its place.
 */
#include "telemetry/TelemetryResource.h"
#include "telemetry/export/Gzip.h"
#include "telemetry/export/OtlpTraceEncoding.h"

#include "ExportRequestDecoding.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Ids are fresh on every call; times and the three attributes (string, bool, int64) are fixed, so
// they can be checked field by field.
tracing::SpanData makeSpan(std::string name, tracing::StatusCode status, std::string description = {}) {
    tracing::SpanData span;
    span.traceId = tracing::newTraceId();
    span.spanId = tracing::newSpanId();
    span.name = std::move(name);
    span.kind = tracing::SpanKind::Internal;
    // The value 1'700'000'000'123'456'789 ns still fits in 64 bits, so the nanosecond part
    // survives without rounding.
    span.startUnixNanos = 1'700'000'000'123'456'789;
    span.endUnixNanos = 1'700'000'001'000'000'000;
    span.attributes = {{"kiosk.query.type", "getAppInfo"}, {"kiosk.ok", true}, {"kiosk.count", std::int64_t{-42}}};
    span.status = status;
    span.statusDescription = std::move(description);
    span.scope = {"ombrix-candidate", "1.2.3"};
    return span;
}

// Reads only string_value; any non-string value reads as protobuf's empty default, and a repeated
// key keeps its last value.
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
    // The count catches duplicate keys, which the map comparison above would collapse into one.
    EXPECT_EQ(resourceSpans.resource().attributes_size(), 5);

    ASSERT_EQ(resourceSpans.scope_spans_size(), 1);
    const auto& scopeSpans = resourceSpans.scope_spans(0);
    EXPECT_EQ(scopeSpans.scope().name(), "ombrix-candidate");
    EXPECT_EQ(scopeSpans.scope().version(), "1.2.3");
    ASSERT_EQ(scopeSpans.spans_size(), 2);

    const auto& first = scopeSpans.spans(0);
    // Ids are compared as raw bytes: 16 for the trace id and 8 for the span id.
    EXPECT_EQ(first.trace_id(), std::string(ok.traceId.begin(), ok.traceId.end()));
    EXPECT_EQ(first.span_id(), std::string(ok.spanId.begin(), ok.spanId.end()));
    // No parent was set on the span, so the field must stay empty.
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
    // An OK span carries no description, so the status message is empty.
    EXPECT_TRUE(first.status().message().empty());

    const auto& second = scopeSpans.spans(1);
    EXPECT_EQ(second.status().code(), 2);  // STATUS_CODE_ERROR
    EXPECT_EQ(second.status().message(), "The request timed out.");
}

// Spans a and c share a scope even though b comes between them. The expectation is two scope
// entries, the first holding both a and c, so spans are grouped by scope and not split by their
// order.
TEST(OtlpTraceEncodingTest, SpansOfAnotherScopeGetAScopeEntryOfTheirOwn) {
    auto a = makeSpan("A.One", tracing::StatusCode::Ok);
    auto b = makeSpan("B.One", tracing::StatusCode::Ok);
    b.scope = {"other", "9"};
    auto c = makeSpan("A.Two", tracing::StatusCode::Ok);
    ombrix::otlp::ExportTraceServiceRequest request;
    // An empty resource is allowed; only the scope grouping is checked.
    ASSERT_TRUE(request.ParseFromString(telemetry::encodeExportTraceRequest({}, {a, b, c})));
    const auto& scopes = request.resource_spans(0).scope_spans();
    ASSERT_EQ(scopes.size(), 2);
    EXPECT_EQ(scopes[0].spans_size(), 2);
    EXPECT_EQ(scopes[1].scope().name(), "other");
}

TEST(GzipTest, CompressesToAGzipMemberThatInflatesBack) {
    std::string data;
    // Two thousand nearly identical lines compress well, which makes the bound of a quarter of the
    // input a safe check.
    for (int i = 0; i < 2000; ++i) data += "KioskBridge.Query " + std::to_string(i) + "\n";
    const auto compressed = telemetry::gzipCompress(data);
    ASSERT_TRUE(compressed.has_value());
    // A gzip member needs at least a 10-byte header and an 8-byte trailer, which gives the 18
    // bytes.
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);  // RFC 1952 magic
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_LT(compressed->size(), data.size() / 4);
    EXPECT_EQ(gunzip(*compressed), data);
    // Empty input must still give a valid member that inflates back to an empty string.
    EXPECT_EQ(gunzip(*telemetry::gzipCompress("")), "");
}

// The OTLP wire format written by hand from the OpenTelemetry protocol's own definitions
// (opentelemetry/proto/collector/trace/v1/trace_service.proto, trace/v1/trace.proto,
// common/v1/common.proto, resource/v1/resource.proto), not from our .proto: a wrong field
// number or type would still read back through our own decoder, but no collector's.
namespace wire {

// Writes 7 bits at a time, low bits first, and sets the top bit while more bytes follow. For 300:
// 300 & 0x7F = 0x2C, which becomes 0xAC; then 300 >> 7 = 2 gives 0x02. The do-while makes zero one
// 0x00 byte.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        auto byte = static_cast<char>(value & 0x7F);
        value >>= 7;
        if (value != 0) byte = static_cast<char>(byte | 0x80);
        out.push_back(byte);
    } while (value != 0);
    return out;
}
// The tag is the field number shifted left by three, OR'd with the wire type: 0 for varint, 1 for
// 64-bit fixed, 2 for length-delimited.
std::string key(int field, int wireType) { return varint(static_cast<std::uint64_t>(field) << 3 | wireType); }
// A length-delimited field is its tag, then the content length as a varint, then the content;
// nesting one inside another builds submessages.
std::string bytes(int field, const std::string& content) { return key(field, 2) + varint(content.size()) + content; }
std::string number(int field, std::uint64_t value) { return key(field, 0) + varint(value); }
// Writes the 8 bytes least significant first, which is protobuf's little-endian fixed64 layout.
std::string fixed64(int field, std::uint64_t value) {
    std::string out = key(field, 1);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// common.v1: KeyValue { string key = 1; AnyValue value = 2; }
// AnyValue { oneof value { string string_value = 1; bool bool_value = 2; int64 int_value = 3; ... } }
std::string stringPair(const std::string& name, const std::string& value) {
    return bytes(1, name) + bytes(2, bytes(1, value));
}
// False is written as field 2 with value 0, so the expected body requires the encoder to emit
// bool_value even when it is false.
std::string boolPair(const std::string& name, bool value) { return bytes(1, name) + bytes(2, number(2, value)); }
// A negative int64 is cast to uint64, so -2 becomes 2^64 - 2 and takes a ten-byte varint, as
// protobuf writes int64.
std::string intPair(const std::string& name, std::int64_t value) {
    return bytes(1, name) + bytes(2, number(3, static_cast<std::uint64_t>(value)));
}

}  // namespace wire

TEST(OtlpTraceEncodingTest, TheBodyIsTheOtlpExportRequestByteForByte) {
    tracing::SpanData span;
    // Fixed ids of 0xA0 to 0xAF and 0xB0 to 0xB7 make the expected bytes the same on every run.
    for (std::uint8_t i = 0; i < 16; ++i) span.traceId[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::uint8_t i = 0; i < 8; ++i) span.spanId[i] = static_cast<std::uint8_t>(0xB0 + i);
    span.name = "KioskBridge.Query";
    span.kind = tracing::SpanKind::Internal;
    span.startUnixNanos = 1'700'000'000'123'456'789;
    span.endUnixNanos = 1'700'000'001'000'000'000;
    span.attributes = {{"kiosk.query.type", "getAppInfo"},
                       {"kiosk.query.handler_found", false},
                       {"kiosk.count", std::int64_t{-2}}};
    span.status = tracing::StatusCode::Error;
    span.statusDescription = "No handler found for query";
    span.scope = {"ombrix-candidate", "1.2.3"};
    const tracing::Resource resource{{{"service.name", "ombrix-candidate"}}};

    using namespace wire;
    // trace.v1.Span: bytes trace_id = 1; bytes span_id = 2; string name = 5;
    // SpanKind kind = 6 (SPAN_KIND_INTERNAL = 1); fixed64 start_time_unix_nano = 7;
    // fixed64 end_time_unix_nano = 8; repeated KeyValue attributes = 9; Status status = 15.
    // trace.v1.Status: string message = 2; StatusCode code = 3 (STATUS_CODE_ERROR = 2).
    const std::string encodedSpan =
        bytes(1, std::string(span.traceId.begin(), span.traceId.end())) +
        bytes(2, std::string(span.spanId.begin(), span.spanId.end())) + bytes(5, "KioskBridge.Query") +
        number(6, 1) + fixed64(7, 1'700'000'000'123'456'789u) + fixed64(8, 1'700'000'001'000'000'000u) +
        bytes(9, stringPair("kiosk.query.type", "getAppInfo")) +
        bytes(9, boolPair("kiosk.query.handler_found", false)) + bytes(9, intPair("kiosk.count", -2)) +
        bytes(15, bytes(2, "No handler found for query") + number(3, 2));
    // common.v1.InstrumentationScope: string name = 1; string version = 2;
    // trace.v1.ScopeSpans: InstrumentationScope scope = 1; repeated Span spans = 2;
    const std::string scopeSpans = bytes(1, bytes(1, "ombrix-candidate") + bytes(2, "1.2.3")) + bytes(2, encodedSpan);
    // resource.v1.Resource: repeated KeyValue attributes = 1;
    // trace.v1.ResourceSpans: Resource resource = 1; repeated ScopeSpans scope_spans = 2;
    const std::string resourceSpans =
        bytes(1, bytes(1, stringPair("service.name", "ombrix-candidate"))) + bytes(2, scopeSpans);
    // collector.trace.v1.ExportTraceServiceRequest: repeated ResourceSpans resource_spans = 1;
    const std::string expected = bytes(1, resourceSpans);

    // Whole-body equality also fixes field order and forbids extra fields: the encoder must write
    // fields in the order listed above and leave out unset ones such as parent_span_id.
    EXPECT_EQ(telemetry::encodeExportTraceRequest(resource, {span}), expected);
    // Spot checks of the tags as bytes: the status (15, length-delimited) and the start time (7, fixed64).
    EXPECT_EQ(key(15, 2), "\x7a");
    // As worked numbers: 15 * 8 + 2 = 122 = 0x7a for the status tag, and 7 * 8 + 1 = 57 = 0x39 for
    // the start-time tag.
    EXPECT_EQ(key(7, 1), "\x39");
}

// Strings of a span may come from a page or a device; every string field of the request
// is UTF-8 all the same, ill-formed sequences written as U+FFFD.
TEST(OtlpTraceEncodingTest, EveryStringOfTheRequestIsUtf8) {
    // The description is built with an explicit length so its last byte is kept exactly. Each
    // string holds one ill-formed sequence, and the expectations keep the bytes around it
    // unchanged.
    auto span = makeSpan("Bad\xC3(Name", tracing::StatusCode::Error, std::string("fail\xFF", 5));
    // Both the key and the value are ill-formed. The value's explicit length keeps the NUL inside
    // it: of its 6 bytes, the first 5 are kept and the last becomes the 3-byte U+FFFD, giving the
    // 8 bytes expected below.
    span.attributes = {{std::string("key\xE2\x82"), std::string("[\"\"]\0\xCD", 6)}};
    const tracing::Resource resource{{{"service.instance.id", "host\x80name"}}};
    ombrix::otlp::ExportTraceServiceRequest request;
    ASSERT_TRUE(request.ParseFromString(telemetry::encodeExportTraceRequest(resource, {span})));
    const auto& resourceSpans = request.resource_spans(0);
    EXPECT_EQ(resourceSpans.resource().attributes(0).value().string_value(), "host\xEF\xBF\xBDname");
    const auto& encoded = resourceSpans.scope_spans(0).spans(0);
    EXPECT_EQ(encoded.name(), "Bad\xEF\xBF\xBD(Name");
    EXPECT_EQ(encoded.status().message(), "fail\xEF\xBF\xBD");
    // The two trailing bytes of the key turn into a single U+FFFD, not two.
    EXPECT_EQ(encoded.attributes(0).key(), "key\xEF\xBF\xBD");
    EXPECT_EQ(encoded.attributes(0).value().string_value(), std::string("[\"\"]\0\xEF\xBF\xBD", 8));
}

}  // namespace
