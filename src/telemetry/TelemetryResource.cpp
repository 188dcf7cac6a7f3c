#include "telemetry/TelemetryResource.h"

#include <unistd.h>

#include <climits>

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
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}
