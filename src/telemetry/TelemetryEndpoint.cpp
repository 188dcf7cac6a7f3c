/*
 * Derives a server's trace endpoint: its host, its explicit port or 443, and a fixed path.
 */
#include "telemetry/TelemetryEndpoint.h"

std::optional<TelemetryEndpointParts> telemetryEndpointParts(const platform::Url& serverUrl) {
    if (!serverUrl.host() || serverUrl.host()->empty()) return std::nullopt;
    return TelemetryEndpointParts{*serverUrl.host(), serverUrl.port().value_or(443), "/telemetry/v1/traces"};
}
