// The application as main.cpp makes it, with one addition for the end-to-end tests:
// SIGUSR2 starts assessment mode the way a successful server check does, and the
// outcome is printed ("harness: assessment mode active" or "harness: assessment mode
// failed: " and the error), and the end of the delegate's applicationWillTerminate is
// printed too ("harness: clean-up done"). The bundle is the build's application bundle.
#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/core/StandardOutput.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/glib/GLibSignalHandling.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/x11/GdkAssessmentSession.h"

#include <csignal>

namespace {

// The application's delegate, with a line printed once its termination callback is done.
class ReportingDelegate final : public platform::ApplicationDelegate {
public:
    explicit ReportingDelegate(platform::ApplicationDelegate& delegate) : delegate_(delegate) {}
    void applicationDidFinishLaunching() override { delegate_.applicationDidFinishLaunching(); }
    void applicationWillTerminate() override {
        delegate_.applicationWillTerminate();
        platform::printLine("harness: clean-up done");
    }

private:
    platform::ApplicationDelegate& delegate_;
};

}  // namespace

int main() {
    platform::Bundle::setMain(platform::Bundle(OMBRIX_BUNDLE_ROOT));
    platform::GLibEventLoop mainLoop;
    platform::setMainEventLoop(&mainLoop);
    platform::GLibSignalHandling signalHandling;
    platform::setSignalHandling(&signalHandling);
    platform::setAssessmentSessionFactory(platform::makeGdkAssessmentSessionFactory({.windowTitle = primaryWindowTitle}));
    OmbrixCandidate application;
    auto startAssessment = signalHandling.makeSource(SIGUSR2, [&application] {
        application.appDelegate().assessment().beginAssessmentMode([](std::optional<platform::Error> error) {
            platform::printLine(error ? "harness: assessment mode failed: " + error->localizedDescription()
                                      : std::string("harness: assessment mode active"));
        });
    });
    ReportingDelegate delegate(application.appDelegate());
    return platform::runGtkApplication(delegate, application.body());
}
