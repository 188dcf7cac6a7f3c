// The application as main.cpp makes it, with one addition for the end-to-end tests:
// SIGUSR1 starts assessment mode the way a successful server check does, and the
// outcome is printed ("harness: assessment mode active" or "harness: assessment mode
// failed: " and the error). The bundle is the build's application bundle.
#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/core/StandardOutput.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/x11/GdkAssessmentSession.h"

#include <csignal>

int main() {
    platform::Bundle::setMain(platform::Bundle(OMBRIX_BUNDLE_ROOT));
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    platform::setAssessmentSessionFactory(platform::makeGdkAssessmentSessionFactory({.windowTitle = primaryWindowTitle}));
    OmbrixCandidate application;
    auto startAssessment = signalHandling.makeSource(SIGUSR1, [&application] {
        application.appDelegate().assessment().beginAssessmentMode([](std::optional<platform::Error> error) {
            platform::printLine(error ? "harness: assessment mode failed: " + error->localizedDescription()
                                      : std::string("harness: assessment mode active"));
        });
    });
    return platform::runGtkApplication(application.appDelegate(), application.body());
}
