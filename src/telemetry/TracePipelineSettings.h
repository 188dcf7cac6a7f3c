#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/export/BatchSpanProcessor.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include <functional>
#include <memory>

// What the manager builds each trace pipeline from. The application keeps the defaults;
// tests hand in their own HTTP client and shorter delays.
struct TracePipelineSettings {
    // Called once per pipeline, which owns the client, with the options the exporter's
    // client has. Empty: the platform's client with those options.
    std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpClientOptions&)> makeHttpClient;
    telemetry::OtlpHttpTraceExporterSettings exporter;
    telemetry::BatchSpanProcessorSettings batch;
};
