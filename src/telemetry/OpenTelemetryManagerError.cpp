/*
 * Builds the manager's invalid-endpoint error, carrying the rejected endpoint text under the
 * user-info key "endpoint".
 */
#include "telemetry/OpenTelemetryManagerError.h"

platform::Error OpenTelemetryManagerError::invalidEndpoint(const std::string& endpoint) {
    platform::Error error(domain, InvalidEndpoint, "", "OpenTelemetryManagerError");
    error.userInfo["endpoint"] = endpoint;
    return error;
}
