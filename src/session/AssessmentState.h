#pragma once

#include "platform/core/Error.h"
#include "session/AssessmentStatus.h"

#include <functional>
#include <optional>

// The assessment mode's state, the last error its session reported, and the observer
// that prints every real change of state.
class AssessmentState {
public:
    using ChangeCallback = std::function<void(AssessmentStatus, const std::optional<platform::Error>&)>;

    explicit AssessmentState(ChangeCallback onStateChange = {});

    AssessmentStatus state() const { return state_; }
    // Writing the current state again does nothing; any other state is printed
    // ("Assessment state:  <new>  (was <previous> )"), then the callback runs.
    void setState(AssessmentStatus state);

    // The last error of a failed begin or an interruption; never cleared.
    const std::optional<platform::Error>& error() const { return error_; }
    void setError(platform::Error error) { error_ = std::move(error); }

private:
    ChangeCallback onStateChange_;
    std::optional<platform::Error> error_;
    AssessmentStatus state_ = AssessmentStatus::inactive;
};
