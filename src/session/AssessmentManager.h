#pragma once

#include "platform/core/Async.h"
#include "platform/core/Error.h"

#include <optional>
#include <string>

// Assessment mode: the operating system's exam lock-down.
class AssessmentManager {
public:
    // Returns when assessment mode is active (nothing) or fails with the error.
    void beginAssessmentMode(platform::Completion<std::optional<platform::Error>> done);
    void endAssessmentMode();
    void updateCandidate(const std::string& examUuid, const std::string& studentUuid);
};
