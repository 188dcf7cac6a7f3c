#pragma once

#include "platform/core/AssessmentSession.h"
#include "platform/core/Async.h"
#include "platform/core/Error.h"
#include "platform/core/EventLoop.h"
#include "session/AssessmentModeError.h"
#include "session/AssessmentState.h"
#include "session/AssessmentStatus.h"
#include "telemetry/tracing/Span.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Assessment mode: owns the one assessment session, runs the mode's states, lets any
// number of callers wait until the mode is active, and records its start, its end and,
// while it is active, a heartbeat span with the candidate's ids. Main thread only.
class AssessmentManager {
public:
    static constexpr std::chrono::seconds heartbeatInterval{300};

    explicit AssessmentManager(AssessmentState::ChangeCallback onStateChange = {},
                               platform::AssessmentSessionFactory makeSession = platform::makeAssessmentSession);
    ~AssessmentManager();
    AssessmentManager(const AssessmentManager&) = delete;
    AssessmentManager& operator=(const AssessmentManager&) = delete;

    // Completes with nothing once assessment mode is active, or with the error that
    // stopped it (an AssessmentModeError or the session's own).
    void beginAssessmentMode(platform::Completion<std::optional<platform::Error>> done);
    // Asks a held session to end and returns without waiting; nothing without a session.
    void endAssessmentMode();
    void updateCandidate(const std::string& examUuid, const std::string& studentUuid);

    tracing::Attributes candidateAttributes() const;
    void emitAssessmentActiveSpan();
    void recordAssessmentEnd(const std::string& reason, const std::optional<std::string>& errorText);
    void restartHeartbeat(bool emitImmediately);

    // The session's callbacks.
    void assessmentSessionDidBegin(platform::AssessmentSession& session);
    void assessmentSessionDidEnd(platform::AssessmentSession& session);
    void assessmentSessionFailedToBeginWithError(platform::AssessmentSession& session, const platform::Error& error);
    void assessmentSessionWasInterruptedWithError(platform::AssessmentSession& session, const platform::Error& error);

    const AssessmentState& assessmentState() const { return assessmentState_; }
    const std::shared_ptr<platform::AssessmentSession>& assessmentSession() const { return assessmentSession_; }
    const std::optional<std::string>& examUuid() const { return examUuid_; }
    const std::optional<std::string>& studentUuid() const { return studentUuid_; }
    bool isHeartbeatRunning() const { return activeHeartbeatTimer_.isValid(); }
    // Called after the session has begun; nothing in the application sets it.
    void setOnAssessmentActive(std::function<void()> callback) { onAssessmentActive_ = std::move(callback); }

private:
    class SessionDelegate;
    struct Waiter;

    bool isHeldSession(const platform::AssessmentSession& session) const;
    std::vector<std::shared_ptr<Waiter>> takeWaiters();
    std::weak_ptr<AssessmentManager> weakSelf();

    std::shared_ptr<platform::AssessmentSession> assessmentSession_;
    AssessmentState assessmentState_;
    std::vector<std::shared_ptr<Waiter>> activationContinuations_;
    platform::RepeatingTimer activeHeartbeatTimer_;
    std::optional<std::string> examUuid_;
    std::optional<std::string> studentUuid_;
    std::function<void()> onAssessmentActive_;

    platform::AssessmentSessionFactory makeSession_;
    std::shared_ptr<SessionDelegate> sessionDelegate_;
    // Expires with the manager: what the timer and the session hold instead of the manager.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
