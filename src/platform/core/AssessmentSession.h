#pragma once

#include "platform/core/Error.h"

#include <functional>
#include <memory>

namespace platform {

// How an assessment session locks the machine down. Screenshots are the one setting.
struct AssessmentConfiguration {
    bool allowsScreenshots = false;
};

class AssessmentSession;

// What a session tells its delegate. Every callback arrives on the main thread, later
// than the call that caused it.
class AssessmentSessionDelegate {
public:
    virtual ~AssessmentSessionDelegate() = default;
    virtual void assessmentSessionDidBegin(AssessmentSession& session) = 0;
    virtual void assessmentSessionDidEnd(AssessmentSession& session) = 0;
    virtual void assessmentSessionFailedToBeginWithError(AssessmentSession& session, const Error& error) = 0;
    virtual void assessmentSessionWasInterruptedWithError(AssessmentSession& session, const Error& error) = 0;
};

// One attempt at assessment mode: asked to begin once and to end any number of times.
class AssessmentSession {
public:
    virtual ~AssessmentSession() = default;
    virtual const AssessmentConfiguration& configuration() const = 0;
    // The delegate is held weakly: a callback whose delegate has gone is dropped.
    virtual void setDelegate(std::weak_ptr<AssessmentSessionDelegate> delegate) = 0;
    virtual void begin() = 0;
    virtual void end() = 0;
};

using AssessmentSessionFactory = std::function<std::shared_ptr<AssessmentSession>(const AssessmentConfiguration&)>;

// The platform's sessions: those of the installed factory (the application installs the
// X11 session, which grabs the keyboard and the pointer for the kiosk window), else the
// in-memory sessions, which begin and end but lock nothing down.
std::shared_ptr<AssessmentSession> makeAssessmentSession(const AssessmentConfiguration& configuration);
// Installs the factory that makeAssessmentSession uses; an empty one brings back the
// in-memory sessions. Main thread only.
void setAssessmentSessionFactory(AssessmentSessionFactory factory);

}  // namespace platform
