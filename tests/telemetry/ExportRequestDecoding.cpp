/*
 * Decodes export requests the way a collector reads them. decodeExportRequest looks up
 * Content-Encoding with headerValue, inflates gzip bodies with gunzip, and parses the payload as a
 * protobuf ExportTraceServiceRequest. spanNames flattens every span name, in order, across
 * resource and scope spans. Any step that fails yields std::nullopt, and tests turn that into
 * "<undecodable>".
 */
#include "ExportRequestDecoding.h"

#include <strings.h>
#include <zlib.h>

std::optional<std::string> gunzip(std::string_view data) {
    z_stream stream{};
    // 16 + window bits: accept a gzip wrapper only.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    // zlib's next_in is not const; inflate only reads the input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string output;
    char buffer[16384];
    int status = Z_OK;
    // Each pass fills up to 16 KiB and appends what was produced; Z_STREAM_END ends in success,
    // while truncated or corrupt input ends with another status and yields nullopt.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        output.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Frees zlib's state on success and failure alike.
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return output;
}

std::optional<std::string> headerValue(const platform::HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The size check keeps a header whose name only starts with the wanted one from matching;
        // the first match wins.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

std::optional<ombrix::otlp::ExportTraceServiceRequest> decodeExportRequest(const platform::HttpHeaders& headers,
                                                                           const std::string& body) {
    std::string payload = body;
    // An absent header compares unequal, so the body is parsed as it is; only the exact lowercase
    // "gzip" triggers inflation.
    if (headerValue(headers, "Content-Encoding") == "gzip") {
        auto inflated = gunzip(body);
        if (!inflated) return std::nullopt;
        payload = std::move(*inflated);
    }
    ombrix::otlp::ExportTraceServiceRequest request;
    // An empty payload parses as an empty request, whose spanNames is empty.
    if (!request.ParseFromString(payload)) return std::nullopt;
    return request;
}

std::optional<ombrix::otlp::ExportTraceServiceRequest> decodeExportRequest(const platform::HttpRequest& request) {
    return decodeExportRequest(request.headers, request.body);
}

std::vector<std::string> spanNames(const ombrix::otlp::ExportTraceServiceRequest& request) {
    std::vector<std::string> names;
    for (const auto& resourceSpans : request.resource_spans()) {
        for (const auto& scopeSpans : resourceSpans.scope_spans()) {
            for (const auto& span : scopeSpans.spans()) names.push_back(span.name());
        }
    }
    return names;
}
