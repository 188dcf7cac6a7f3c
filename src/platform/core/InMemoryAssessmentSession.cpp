/*
 * Provides an assessment session that answers from memory, stepping through the phases idle,
 * beginning, active or failed, interrupted, ending and ended. makeAssessmentSession hands out an
 * installed factory's session or, failing that, this one. begin, end and the system moves change
 * the phase at once, but each answer is queued through dispatchMain. A queued answer checks the
 * phase again when it runs, so a later move made in between drops the stale answer. The call
 * counters rise even for calls that are ignored.
 */
#include "platform/core/InMemoryAssessmentSession.h"

#include "platform/core/EventLoop.h"

namespace platform {

namespace {
// A function-local static, so the setter and makeAssessmentSession share one factory for the life
// of the program.
AssessmentSessionFactory& installedFactory() {
    static AssessmentSessionFactory factory;
    return factory;
}
}  // namespace

std::shared_ptr<AssessmentSession> makeAssessmentSession(const AssessmentConfiguration& configuration) {
    // When the installed factory tests false, a new in-memory session is made instead.
    if (const auto& factory = installedFactory()) return factory(configuration);
    return std::make_shared<InMemoryAssessmentSession>(configuration);
}

// Affects every later makeAssessmentSession call. Installing a factory that tests false brings
// back the in-memory default.
void setAssessmentSessionFactory(AssessmentSessionFactory factory) { installedFactory() = std::move(factory); }

InMemoryAssessmentSession::InMemoryAssessmentSession(AssessmentConfiguration configuration)
    : configuration_(configuration) {}

// shared_from_this requires the session to be owned by a shared_ptr, as makeAssessmentSession's
// sessions are. A session living anywhere else cannot post answers.
template <class Callback>
void InMemoryAssessmentSession::notifyLater(Callback callback) {
    // The session stays alive until its answer is delivered; the delegate may not, and
    // then the session moves on without telling anyone.
    dispatchMain([self = shared_from_this(), callback = std::move(callback)] {
        // The delegate is looked up when the answer runs, not when it is queued, so a delegate set
        // after begin still hears it.
        auto delegate = self->delegate_.lock();
        callback(*self, delegate.get());
    });
}

// Only begin reads these, so a change made after begin leaves the session already under way as it
// is.
void InMemoryAssessmentSession::setBeginOutcome(BeginOutcome outcome, Error failure) {
    beginOutcome_ = outcome;
    beginFailure_ = std::move(failure);
}

void InMemoryAssessmentSession::begin() {
    // Counted before the phase check, so a repeated begin still shows in beginCount.
    ++beginCount_;
    // A session begins once; asking again changes nothing.
    if (phase_ != Phase::idle) return;
    phase_ = Phase::beginning;
    // With waitsForSystem the phase stays beginning until completeBegin or failToBegin is called.
    switch (beginOutcome_) {
        case BeginOutcome::begins: finishBegin(); break;
        case BeginOutcome::failsToBegin: finishFailure(beginFailure_); break;
        case BeginOutcome::waitsForSystem: break;
    }
}

// Calling this twice before the loop runs queues two answers. The second sees active and does
// nothing.
void InMemoryAssessmentSession::completeBegin() {
    if (phase_ == Phase::beginning) finishBegin();
}

void InMemoryAssessmentSession::failToBegin(const Error& error) {
    if (phase_ == Phase::beginning) finishFailure(error);
}

void InMemoryAssessmentSession::finishBegin() {
    notifyLater([](InMemoryAssessmentSession& self, AssessmentSessionDelegate* delegate) {
        // An end asked for in the meantime wins over the late begin.
        if (self.phase_ != Phase::beginning) return;
        self.phase_ = Phase::active;
        if (delegate) delegate->assessmentSessionDidBegin(self);
    });
}

void InMemoryAssessmentSession::finishFailure(Error error) {
    notifyLater([error = std::move(error)](InMemoryAssessmentSession& self, AssessmentSessionDelegate* delegate) {
        if (self.phase_ != Phase::beginning) return;
        self.phase_ = Phase::failed;
        if (delegate) delegate->assessmentSessionFailedToBeginWithError(self, error);
    });
}

bool InMemoryAssessmentSession::canEnd() const {
    // Only a session that is beginning, running or interrupted has anything to end; a
    // session already ending answers once.
    return phase_ == Phase::beginning || phase_ == Phase::active || phase_ == Phase::interrupted;
}

// Counted even when ignored. With setAnswersEnd(false) the session waits in ending until
// completeEnd or endBySystem.
void InMemoryAssessmentSession::end() {
    ++endCount_;
    if (!canEnd()) return;
    phase_ = Phase::ending;
    if (answersEnd_) finishEnd();
}

void InMemoryAssessmentSession::endBySystem() {
    // Unlike end, this also acts on a session already ending, so it releases an end that was being
    // held back.
    if (!canEnd() && phase_ != Phase::ending) return;
    phase_ = Phase::ending;
    finishEnd();
}

void InMemoryAssessmentSession::completeEnd() {
    if (phase_ == Phase::ending) finishEnd();
}

void InMemoryAssessmentSession::finishEnd() {
    notifyLater([](InMemoryAssessmentSession& self, AssessmentSessionDelegate* delegate) {
        if (self.phase_ != Phase::ending) return;
        self.phase_ = Phase::ended;
        if (delegate) delegate->assessmentSessionDidEnd(self);
    });
}

// Only an active session can be interrupted. Its answer does not check the phase again, so the
// delegate hears of it even if the session ended in the meantime. From interrupted, the only way
// forward is through ending.
void InMemoryAssessmentSession::interrupt(const Error& error) {
    if (phase_ != Phase::active) return;
    phase_ = Phase::interrupted;
    notifyLater([error](InMemoryAssessmentSession& self, AssessmentSessionDelegate* delegate) {
        if (delegate) delegate->assessmentSessionWasInterruptedWithError(self, error);
    });
}

}  // namespace platform
