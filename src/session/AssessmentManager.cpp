/*
 * Runs assessment mode on one platform session. beginAssessmentMode always works inside a
 * main-loop task: it starts a session and parks a Waiter, joins the waiters of an activation
 * already under way, or answers through a later main-loop task. The session reports through
 * SessionDelegate into the four callbacks; each ignores any session but the held one, moves the
 * state and resumes all taken waiters. Spans mark each begin call, the mode's end and, while
 * active, a heartbeat with the candidate's ids. The timer and main-loop tasks hold weakSelf, so
 * they do nothing once the manager is gone.
 */
#include "session/AssessmentManager.h"

#include "platform/core/StandardOutput.h"
#include "telemetry/SpanHelpers.h"

namespace {

// How an error reads when printed whole: domain, code and description, like the
// platform's own errors print themselves.
std::string textualDescription(const platform::Error& error) {
    // Example: domain "D", code 3, an empty description and userInfo {k: v} print as Error
    // Domain=D Code=3 "(null)" UserInfo={k=v}; with an empty userInfo the text ends after the
    // closing quote.
    std::string text = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
                       (error.description.empty() ? std::string("(null)") : error.description) + "\"";
    if (!error.userInfo.empty()) {
        text += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : error.userInfo) {
            // Entries are joined by ", " with none before the first, in userInfo's iteration
            // order.
            if (!first) text += ", ";
            text += key + "=" + value;
            first = false;
        }
        text += "}";
    }
    return text;
}

}  // namespace

// The session holds its delegate weakly; this forwarder dies with the manager, so a
// late callback finds nobody instead of a destroyed manager.
class AssessmentManager::SessionDelegate final : public platform::AssessmentSessionDelegate {
public:
    explicit SessionDelegate(AssessmentManager& manager) : manager_(manager) {}

    void assessmentSessionDidBegin(platform::AssessmentSession& session) override {
        manager_.assessmentSessionDidBegin(session);
    }
    void assessmentSessionDidEnd(platform::AssessmentSession& session) override {
        manager_.assessmentSessionDidEnd(session);
    }
    void assessmentSessionFailedToBeginWithError(platform::AssessmentSession& session,
                                                 const platform::Error& error) override {
        manager_.assessmentSessionFailedToBeginWithError(session, error);
    }
    void assessmentSessionWasInterruptedWithError(platform::AssessmentSession& session,
                                                  const platform::Error& error) override {
        manager_.assessmentSessionWasInterruptedWithError(session, error);
    }

private:
    AssessmentManager& manager_;
};

// One waiting beginAssessmentMode call: its span and its completion, resumed once.
struct AssessmentManager::Waiter {
    tracing::SpanPtr span;
    platform::Completion<std::optional<platform::Error>> done;

    // Runs at most once: done is cleared first, so a later call returns at the check above. The
    // span gets the error or assessment.started and ends before the completion runs.
    void resume(std::optional<platform::Error> error) {
        if (!done) return;
        auto completion = std::move(done);
        // A moved-from std::function is left in an unspecified state, so it is cleared explicitly
        // for the check above to hold.
        done = nullptr;
        if (error) {
            recordError(span, *error, "kiosk");
        } else {
            span->setAttribute("assessment.started", true);
        }
        endSpan(span);
        completion(std::move(error));
    }
};

AssessmentManager::AssessmentManager(AssessmentState::ChangeCallback onStateChange,
                                     platform::AssessmentSessionFactory makeSession)
    : assessmentState_(std::move(onStateChange)),
      makeSession_(std::move(makeSession)),
      sessionDelegate_(std::make_shared<SessionDelegate>(*this)) {}

AssessmentManager::~AssessmentManager() = default;

// Aliasing constructor: the pointer shares lifetime_'s count but points at this, so it expires
// when the manager destroys lifetime_, and the manager need not be held by a shared_ptr for this
// to work.
std::weak_ptr<AssessmentManager> AssessmentManager::weakSelf() {
    return std::shared_ptr<AssessmentManager>(lifetime_, this);
}

bool AssessmentManager::isHeldSession(const platform::AssessmentSession& session) const {
    return assessmentSession_.get() == &session;
}

std::vector<std::shared_ptr<AssessmentManager::Waiter>> AssessmentManager::takeWaiters() {
    // Emptied before anyone is resumed: a caller that starts again joins a new list.
    std::vector<std::shared_ptr<Waiter>> taken;
    taken.swap(activationContinuations_);
    return taken;
}

void AssessmentManager::beginAssessmentMode(platform::Completion<std::optional<platform::Error>> done) {
    platform::runOnMain([weak = weakSelf(), done = std::move(done)]() mutable {
        auto self = weak.lock();
        // A manager gone before the task runs leaves done never called.
        if (!self) return;
        auto waiter = std::make_shared<Waiter>(Waiter{startSpan("AssessmentManager.BeginAssessmentMode"), std::move(done)});
        // Outcomes decided now still reach the caller later, never inside its own call.
        auto resumeLater = [waiter](std::optional<platform::Error> error) {
            platform::dispatchMain([waiter, error = std::move(error)]() mutable { waiter->resume(std::move(error)); });
        };

        const AssessmentStatus state = self->assessmentState_.state();
        switch (state) {
            case AssessmentStatus::inactive:
            case AssessmentStatus::interrupted:
                // While interrupted, the session stays held until its end arrives, so a start is
                // refused with cannotStartFromState(interrupted) and the span gets
                // sessionAlreadyExists.
                if (self->assessmentSession_) {
                    waiter->span->setAttribute("assessment.error", "sessionAlreadyExists");
                    resumeLater(AssessmentModeError::cannotStartFromState(state));
                    return;
                }
                {
                    platform::AssessmentConfiguration configuration;
                    configuration.allowsScreenshots = true;
                    auto session = self->makeSession_(configuration);
                    session->setDelegate(self->sessionDelegate_);
                    // The session is held, the state set to activating and the waiter queued all
                    // before begin(): a callback from inside begin() then passes isHeldSession and
                    // resumes this waiter.
                    self->assessmentSession_ = session;
                    self->assessmentState_.setState(AssessmentStatus::activating);
                    platform::printLine("Starting assessment mode");
                    self->activationContinuations_.push_back(waiter);
                    session->begin();
                }
                return;
            case AssessmentStatus::active:
                // Already active: succeeds with no error, still on a later main-loop task.
                resumeLater(std::nullopt);
                return;
            case AssessmentStatus::activating:
                // Joins the activation under way; resumed with whatever outcome that session
                // reports.
                self->activationContinuations_.push_back(waiter);
                return;
            case AssessmentStatus::deactivating:
                waiter->span->setAttribute("assessment.error", "cannotStartFromDeactivating");
                resumeLater(AssessmentModeError::cannotStartFromState(AssessmentStatus::deactivating));
                return;
        }
    });
}

void AssessmentManager::endAssessmentMode() {
    if (!assessmentSession_) return;
    // A local copy keeps the session alive through end(), even if a callback from inside it resets
    // the member.
    auto session = assessmentSession_;
    platform::printLine("Ending assessment mode");
    // Not tested first: an interrupted session is asked to end once more.
    assessmentState_.setState(AssessmentStatus::deactivating);
    session->end();
}

void AssessmentManager::updateCandidate(const std::string& examUuid, const std::string& studentUuid) {
    // Unchanged only if both ids were already set and equal; e.g. the first call while active
    // always restarts the heartbeat, and a repeat with the same ids does not.
    const bool unchanged = examUuid_ && *examUuid_ == examUuid && studentUuid_ && *studentUuid_ == studentUuid;
    examUuid_ = examUuid;
    studentUuid_ = studentUuid;
    if (!unchanged && assessmentState_.state() == AssessmentStatus::active) restartHeartbeat(true);
}

tracing::Attributes AssessmentManager::candidateAttributes() const {
    tracing::Attributes attributes;
    if (examUuid_) attributes.emplace_back("candidate.examUuid", *examUuid_);
    if (studentUuid_) attributes.emplace_back("candidate.studentUuid", *studentUuid_);
    return attributes;
}

void AssessmentManager::emitAssessmentActiveSpan() {
    // Heartbeat ticks that land after the mode leaves active emit nothing.
    if (assessmentState_.state() != AssessmentStatus::active) return;
    tracing::Attributes attributes{{"assessment.active", true}};
    for (auto& attribute : candidateAttributes()) attributes.push_back(std::move(attribute));
    endSpan(startSpan("AssessmentManager.AssessmentActive", attributes));
}

void AssessmentManager::recordAssessmentEnd(const std::string& reason, const std::optional<std::string>& errorText) {
    tracing::Attributes attributes{{"assessment.active", false}, {"assessment.end_reason", reason}};
    for (auto& attribute : candidateAttributes()) attributes.push_back(std::move(attribute));
    auto span = startSpan("AssessmentManager.EndAssessmentMode", attributes);
    if (errorText) {
        span->setStatus(tracing::StatusCode::Error, *errorText);
        span->setAttribute("assessment.error", *errorText);
    }
    endSpan(span);
    // Ids are cleared with each end, so the next session's begin starts no heartbeat until
    // updateCandidate sets both again.
    examUuid_.reset();
    studentUuid_.reset();
}

void AssessmentManager::restartHeartbeat(bool emitImmediately) {
    // The old timer is stopped first, so at most one heartbeat timer runs.
    activeHeartbeatTimer_.invalidate();
    if (emitImmediately) emitAssessmentActiveSpan();
    activeHeartbeatTimer_ = platform::RepeatingTimer(heartbeatInterval, [weak = weakSelf()] {
        // Each tick is a task of its own on the main loop, not awaited.
        platform::dispatchMain([weak] {
            if (auto self = weak.lock()) self->emitAssessmentActiveSpan();
        });
    });
}

void AssessmentManager::assessmentSessionDidBegin(platform::AssessmentSession& session) {
    // A late answer of a session already dropped must not touch the current one.
    if (!isHeldSession(session)) return;
    platform::printLine("assessmentSessionDidBegin");
    // The state is active before the waiters resume, so their completions see it.
    assessmentState_.setState(AssessmentStatus::active);
    for (auto& waiter : takeWaiters()) waiter->resume(std::nullopt);
    // Without both ids there is no heartbeat yet; updateCandidate starts it later.
    if (examUuid_ && studentUuid_) restartHeartbeat(true);
    if (onAssessmentActive_) onAssessmentActive_();
}

void AssessmentManager::assessmentSessionDidEnd(platform::AssessmentSession& session) {
    if (!isHeldSession(session)) return;
    platform::printLine("assessmentSessionDidEnd");
    activeHeartbeatTimer_.invalidate();
    recordAssessmentEnd("normal", std::nullopt);
    assessmentState_.setState(AssessmentStatus::inactive);
    assessmentSession_.reset();
    // Waiters still queued here were waiting on an activation that never completed and get
    // endedBeforeActivation.
    for (auto& waiter : takeWaiters()) waiter->resume(AssessmentModeError::endedBeforeActivation());
}

void AssessmentManager::assessmentSessionFailedToBeginWithError(platform::AssessmentSession& session,
                                                                const platform::Error& error) {
    if (!isHeldSession(session)) return;
    // Copied before the member is reset so end() can still reach the session; by then it is no
    // longer held, so its later end callback is ignored here.
    auto failed = assessmentSession_;
    platform::printLine("Error at assessmentSession:  " + textualDescription(error));
    assessmentState_.setError(error);
    assessmentState_.setState(AssessmentStatus::inactive);
    assessmentSession_.reset();
    for (auto& waiter : takeWaiters()) waiter->resume(error);
    failed->end();
}

void AssessmentManager::assessmentSessionWasInterruptedWithError(platform::AssessmentSession& session,
                                                                 const platform::Error& error) {
    if (!isHeldSession(session)) return;
    // Unlike a failed start, the session stays held: its later end callback passes isHeldSession,
    // and assessmentSessionDidEnd then moves the state to inactive and drops it.
    auto interrupted = assessmentSession_;
    platform::printLine("assessmentSession interrupted:  " + textualDescription(error));
    activeHeartbeatTimer_.invalidate();
    recordAssessmentEnd("interrupted", error.localizedDescription());
    assessmentState_.setError(error);
    assessmentState_.setState(AssessmentStatus::interrupted);
    for (auto& waiter : takeWaiters()) waiter->resume(error);
    // Kept until its end arrives; until then every start is refused.
    interrupted->end();
}
