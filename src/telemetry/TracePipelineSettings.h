#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/export/BatchSpanProcessor.h"
#include "telemetry/export/OtlpHttpTraceExporter.h"

#include <functional>
#include <memory>

// What the manager builds each trace pipeline from. The application keeps the defaults;
// tests hand in their own HTTP client and shorter delays.
struct TracePipelineSettings {
    // Called once per pipeline, which owns the client. Empty: the platform's client with
    // the system's trust anchors.
    std::function<std::shared_ptr<platform::HttpClient>()> makeHttpClient;
    telemetry::OtlpHttpTraceExporterSettings exporter;
    telemetry::BatchSpanProcessorSettings batch;
};
