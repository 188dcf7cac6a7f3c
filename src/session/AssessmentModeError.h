#pragma once

#include "platform/core/Error.h"
#include "session/AssessmentStatus.h"

// The assessment manager's own errors, as error values of the type "AssessmentModeError".
namespace AssessmentModeError {

inline constexpr const char* typeName = "AssessmentModeError";
inline constexpr const char* domain = "OmbrixCandidate.AssessmentModeError";

// A start refused in the given state.
platform::Error cannotStartFromState(AssessmentStatus state);
// The session ended while callers were still waiting for it to begin.
platform::Error endedBeforeActivation();

}  // namespace AssessmentModeError
