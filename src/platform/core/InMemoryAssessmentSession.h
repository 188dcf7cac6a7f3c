#pragma once

#include "platform/core/AssessmentSession.h"

#include <memory>

namespace platform {

// An assessment session kept in memory. It locks nothing down; it answers like the
// operating system's session would: begin is answered by "did begin" (or, when told so,
// by a failure or by nothing until completeBegin), end by "did end", and the system may
// interrupt it or end it by itself. Tests can hold an answer back
// and release it later. Every answer is posted to the main loop.
class InMemoryAssessmentSession final : public AssessmentSession,
                                        public std::enable_shared_from_this<InMemoryAssessmentSession> {
public:
    enum class Phase { idle, beginning, active, interrupted, ending, ended, failed };
    enum class BeginOutcome { begins, failsToBegin, waitsForSystem };

    explicit InMemoryAssessmentSession(AssessmentConfiguration configuration);

    const AssessmentConfiguration& configuration() const override { return configuration_; }
    void setDelegate(std::weak_ptr<AssessmentSessionDelegate> delegate) override { delegate_ = std::move(delegate); }
    void begin() override;
    void end() override;

    // How the system answers the next begin (set before begin).
    void setBeginOutcome(BeginOutcome outcome, Error failure = {});
    // Whether an end is answered by itself (the default) or only by completeEnd.
    void setAnswersEnd(bool answers) { answersEnd_ = answers; }
    // The system's own moves.
    void completeBegin();
    void completeEnd();
    void failToBegin(const Error& error);
    void interrupt(const Error& error);
    void endBySystem();

    Phase phase() const { return phase_; }
    int beginCount() const { return beginCount_; }
    int endCount() const { return endCount_; }

private:
    bool canEnd() const;
    void finishBegin();
    void finishFailure(Error error);
    void finishEnd();
    template <class Callback>
    void notifyLater(Callback callback);

    AssessmentConfiguration configuration_;
    std::weak_ptr<AssessmentSessionDelegate> delegate_;
    Phase phase_ = Phase::idle;
    BeginOutcome beginOutcome_ = BeginOutcome::begins;
    Error beginFailure_;
    bool answersEnd_ = true;
    int beginCount_ = 0;
    int endCount_ = 0;
};

}  // namespace platform
