/*
 * Builds AssessmentModeError's two errors in one domain: code 0 for a refused start naming the
 * state, code 1 for ending before activation.
 */
#include "session/AssessmentModeError.h"

namespace AssessmentModeError {

platform::Error cannotStartFromState(AssessmentStatus state) {
    return platform::Error(domain, 0, "Assessment mode cannot start from state " + rawValue(state), typeName);
}

platform::Error endedBeforeActivation() {
    return platform::Error(domain, 1, "Assessment mode ended before it became active", typeName);
}

}  // namespace AssessmentModeError
