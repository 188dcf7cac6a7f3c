#include "session/AssessmentState.h"

#include "platform/core/StandardOutput.h"

AssessmentState::AssessmentState(ChangeCallback onStateChange) : onStateChange_(std::move(onStateChange)) {}

void AssessmentState::setState(AssessmentStatus state) {
    if (state == state_) return;
    const AssessmentStatus previous = state_;
    state_ = state;
    // Five items joined by single blanks, as the state line has always been printed.
    platform::printLine("Assessment state:  " + rawValue(state) + "  (was " + rawValue(previous) + " )");
    if (onStateChange_) onStateChange_(state_, error_);
}
