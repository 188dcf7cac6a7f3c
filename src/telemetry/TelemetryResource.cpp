#include "telemetry/TelemetryResource.h"

#include "platform/core/Host.h"

tracing::Resource makeTelemetryResource(const std::string& serviceVersion) {
    return tracing::Resource{{
        {"service.name", "ombrix-candidate"},
        {"service.version", serviceVersion},
        {"service.namespace", "ombrix"},
        {"service.instance.id", telemetryInstanceId()},
        {"deployment.environment", "production"},
    }};
}

std::string telemetryInstanceId() {
    // The computer's name as people see it, else the host name.
    return platform::localizedComputerName().value_or(platform::hostName());
}
