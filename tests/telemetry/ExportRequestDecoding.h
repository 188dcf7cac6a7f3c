#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/proto/trace_export.pb.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a collector makes of an export request, for assertions.

// The data inside a gzip member; nothing when it is not one.
std::optional<std::string> gunzip(std::string_view data);

// The value of the first header of that name (names compared without case).
std::optional<std::string> headerValue(const platform::HttpHeaders& headers, std::string_view name);

// The body parsed as an export request, gunzipped first when "Content-Encoding" says gzip.
std::optional<ombrix::otlp::ExportTraceServiceRequest> decodeExportRequest(const platform::HttpHeaders& headers,
                                                                           const std::string& body);
std::optional<ombrix::otlp::ExportTraceServiceRequest> decodeExportRequest(const platform::HttpRequest& request);

// The names of every span of the request, in order.
std::vector<std::string> spanNames(const ombrix::otlp::ExportTraceServiceRequest& request);
