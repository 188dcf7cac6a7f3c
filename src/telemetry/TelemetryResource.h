#pragma once

#include "telemetry/tracing/TracerProvider.h"

#include <string>

// The resource of every trace pipeline: exactly "service.name", "service.version",
// "service.namespace", "service.instance.id" and "deployment.environment".
tracing::Resource makeTelemetryResource(const std::string& serviceVersion);

// The computer's name as "service.instance.id" names it: the pretty host name when
// the system has one, otherwise the host name.
std::string telemetryInstanceId();
