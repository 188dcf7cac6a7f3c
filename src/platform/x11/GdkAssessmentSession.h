#pragma once

#include "platform/core/AssessmentSession.h"
#include "platform/core/EventLoop.h"

#include <string>

namespace platform {

// Assessment sessions on X11 through GDK. Linux has no assessment mode, but the kiosk's
// X client can keep the rest of the session out of reach: while a session is active it
// holds GDK's seat grab (keyboard, pointer and every other capability) for the kiosk
// window, so the window manager's and the desktop's shortcuts reach no one else and no
// other window can be used. Owner events are on: with them off, GDK hands every pointer
// event to the top-level window itself and the page never sees a click.
//
// - begin: the grab is taken, retried for a short moment because a window manager may
//   hold a grab briefly; "did begin" when it is held, otherwise "failed to begin" with an
//   error of the domain assessmentSessionErrorDomain.
// - while active: losing the grab (the window hidden or closed, the display closed,
//   another client or the server taking it) is an interruption with an error saying
//   what happened. A grab that another window of this application takes for a moment (a
//   context menu, a pop-up list) is taken back when that window lets go.
// - end: the grab is released, then "did end". The X server releases it as well when
//   the process ends, however it ends.
//
// The configuration's screenshot setting needs nothing here. Callbacks arrive on the
// main loop, later than the call that caused them. Needs GTK initialised on its X11
// backend; main thread only.
struct GdkAssessmentSessionSettings {
    // The title of the window whose input is locked down (the first window so titled).
    std::string windowTitle;
    // How long a refused grab is tried again before the session fails to begin.
    Duration beginRetryPeriod{1000};
    Duration retryInterval{50};
};

inline constexpr const char* assessmentSessionErrorDomain = "OmbrixCandidate.AssessmentSession";

enum class AssessmentSessionErrorCode {
    alreadyGrabbed = 1,
    notViewable = 2,
    frozen = 3,
    grabFailed = 4,
    noWindow = 5,
    windowHidden = 10,
    grabTaken = 11,
    windowClosed = 12,
    displayClosed = 13,
};

AssessmentSessionFactory makeGdkAssessmentSessionFactory(GdkAssessmentSessionSettings settings);

}  // namespace platform
