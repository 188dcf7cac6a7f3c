#pragma once

#include "platform/core/Url.h"

#include <cstdint>
#include <optional>
#include <string>

// Where the traces of an exam server go: its host, its explicit port or else 443 (for an
// "http" URL too) and "/telemetry/v1/traces".
struct TelemetryEndpointParts {
    std::string host;
    std::int64_t port = 443;
    std::string path;
};

// The endpoint parts for a server URL, or nothing when the URL has no (or an empty)
// host. Callers hand them to OpenTelemetryManager::configureEndpoint.
std::optional<TelemetryEndpointParts> telemetryEndpointParts(const platform::Url& serverUrl);
