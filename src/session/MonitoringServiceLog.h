#pragma once

#include "platform/core/Log.h"

// The monitoring service's log: the bundle identifier as subsystem, category
// "MonitoringService"; made on first use.
const platform::Logger& monitoringLog();
