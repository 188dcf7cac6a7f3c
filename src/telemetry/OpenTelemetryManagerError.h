#pragma once

#include "platform/core/Error.h"

#include <string>

// The manager's errors. They carry no description of their own, so what is logged for
// them is the platform's generic text.
struct OpenTelemetryManagerError {
    static constexpr const char* domain = "OmbrixCandidate.OpenTelemetryManagerError";
    enum Code : std::int64_t { InvalidEndpoint = 0 };

    // The endpoint text did not parse as a URL; the text travels in the user info ("endpoint").
    static platform::Error invalidEndpoint(const std::string& endpoint);
};
