#pragma once

#include "platform/core/HttpClient.h"

#include <string_view>

namespace telemetry {

// The extra request headers of an "OTEL_EXPORTER_OTLP_HEADERS" text: comma-separated
// key=value entries (W3C Baggage syntax without properties), whitespace around keys and
// values trimmed, values percent-decoded. An entry without exactly one "=", with an
// empty key or value, with a key that is not an HTTP token, with a value character the
// format does not allow, or whose decoded value holds a control character, is skipped.
platform::HttpHeaders parseOtlpHeaders(std::string_view text);

// The headers of the process's "OTEL_EXPORTER_OTLP_HEADERS", read on the first call only.
const platform::HttpHeaders& otlpHeadersFromEnvironment();

}  // namespace telemetry
