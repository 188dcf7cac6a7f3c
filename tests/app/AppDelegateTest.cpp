/*
 * Drives AppDelegate on in-memory window system, signal handling and recording application
 * objects. The fixture installs these as the platform's process-wide instances and removes them in
 * reverse order. Time moves only when a test advances the manual main loop. The tests cover the
 * launch (signal sources; a check for a visible primary window at launch and then every 200 ms;
 * closing other windows; kiosk configuration; full-screen entry 500 ms later), re-entry after the
 * user leaves full screen, and each way out, which runs the clean-up once. Tests that need their
 * own window system or application install a local one and put the fixture's back before the
 * iteration ends.
 */
#include "app/AppDelegate.h"
#include "app/RecordingApplication.h"

#include "platform/core/InMemoryAssessmentSession.h"
#include "platform/core/InMemorySignalHandling.h"
#include "platform/core/InMemoryWindowSystem.h"
#include "platform/core/StandardOutput.h"
#include "support/OpenTelemetryManagerTesting.h"
#include "support/TestEnvironment.h"
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using platform::InMemoryWindow;
using platform::WindowStyleMask::closable;
using platform::WindowStyleMask::miniaturizable;
using platform::WindowStyleMask::resizable;
using platform::WindowStyleMask::titled;
using testing::ElementsAre;

// Windows with this title count as primary; the kiosk configuration takes the first one in the
// window list.
constexpr const char* primaryTitle = "Ombrix Candidate";
constexpr std::uint64_t standardStyle = platform::InMemoryWindowSystem::standardStyleMask;

// Answers every request with 200 at once and remembers the host it went to.
class AcceptingHttpClient final : public platform::HttpClient {
public:
    // Records the URL's host, or an empty string when it has none, under the lock, then calls the
    // completion before send returns.
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        {
            std::lock_guard lock(mutex_);
            hosts_.push_back(request.url.host().value_or(""));
        }
        completion(platform::HttpResponse{.statusCode = 200, .headers = {}, .body = {}, .url = request.url});
    }
    // Returns a copy taken under the lock, so the test can read it while other threads may still
    // call send.
    std::vector<std::string> hosts() const {
        std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> hosts_;
};

class AppDelegateTest : public testing::Test {
protected:
    // The members, the delegate included, are already built when this body runs. The second screen
    // lies right of the first, so a window moved to the first screen ends at origin {0, 0}.
    AppDelegateTest() {
        platform::setWindowSystem(&windows);
        platform::setSignalHandling(&signals);
        platform::setSharedApplication(&application);
        windows.setScreens({{{0, 0}, {1440, 900}}, {{1440, 0}, {1920, 1080}}});
    }
    ~AppDelegateTest() override {
        platform::setSharedApplication(nullptr);
        platform::setSignalHandling(nullptr);
        platform::setWindowSystem(nullptr);
    }

    // Hooks the delegate to the recording application first, as the termination tests expect
    // termination through the application to reach it.
    void launch() {
        application.delegate = delegate.get();
        delegate->applicationDidFinishLaunching();
    }

    // An assessment session held by the delegate's manager; its end is answered only
    // when the test says so.
    std::shared_ptr<platform::InMemoryAssessmentSession> holdAssessmentSession() {
        // The empty completion ignores the outcome; running the loop until idle lets the begin
        // finish, so the manager holds a session to fetch.
        delegate->assessment().beginAssessmentMode([](std::optional<platform::Error>) {});
        mainLoop.loop().runUntilIdle();
        auto session =
            std::dynamic_pointer_cast<platform::InMemoryAssessmentSession>(delegate->assessment().assessmentSession());
        // Left unanswered, each end request stays open and is only counted; this is how the
        // give-up test sees two ends.
        session->setAnswersEnd(false);
        return session;
    }

    // Kiosk here means full screen, fully opaque, and neither a close nor a minimize control;
    // other style bits are not looked at.
    static bool isKiosk(const InMemoryWindow& window) {
        return window.isFullScreen() && window.alphaValue() == 1.0 && (window.styleMask() & (closable | miniaturizable)) == 0;
    }

    // Declared first, the manual loop outlives every other member, the delegate included.
    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    platform::StandardOutputCapture output;
    platform::InMemoryWindowSystem windows;
    platform::InMemorySignalHandling signals;
    RecordingApplication application;
    // Built with the fixture, before the constructor body installs the platform instances; a test
    // may reset it to see what a queued task does without it.
    std::unique_ptr<AppDelegate> delegate = std::make_unique<AppDelegate>();
};

TEST_F(AppDelegateTest, AWindowAlreadyVisibleIsConfiguredInsideTheLaunchAndEntersFullScreenHalfASecondLater) {
    auto window = windows.addWindow(primaryTitle);
    window->setVisible(true);
    // Bit 0x1 is set beforehand to show that the configuration keeps existing behavior bits: it
    // adds 0x80, giving 0x81.
    window->setCollectionBehavior(0x1);
    launch();

    EXPECT_FALSE(windows.allowsAutomaticWindowTabbing());
    // Launch ignores SIGINT (2) and SIGTERM (15) and makes a source for each, in that order.
    EXPECT_THAT(signals.history(), ElementsAre("ignore 2", "source 2", "ignore 15", "source 15"));
    // Configured within the launch: alpha 0, on the first screen, full-screen primary.
    EXPECT_EQ(window->alphaValue(), 0.0);
    EXPECT_EQ(window->frameOrigin(), (platform::Point{0, 0}));
    EXPECT_EQ(window->frame().size, (platform::Size{1024, 768}));
    EXPECT_EQ(window->collectionBehavior(), 0x81u);
    EXPECT_EQ(window->tabbingMode(), platform::WindowTabbingMode::disallowed);
    // One observer for the full-screen entry and one for leaving it; the first goes once the entry
    // has happened.
    EXPECT_EQ(windows.observerCount(), 2u);
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 1u) << "the delayed toggle only, no retry";

    mainLoop.loop().advanceBy(499ms);
    EXPECT_EQ(window->toggleCount(), 0);
    mainLoop.loop().advanceBy(1ms);
    EXPECT_EQ(window->toggleCount(), 1);
    EXPECT_TRUE(isKiosk(*window));
    EXPECT_EQ(window->styleMask(), titled | resizable) << "other style bits stay";
    EXPECT_FALSE(window->standardWindowButton(platform::WindowButtonKind::zoom)->isEnabled());
    EXPECT_FALSE(delegate->fullscreenObserver().has_value());
    EXPECT_EQ(windows.observerCount(), 1u) << "the exit observer stays";
    EXPECT_TRUE(output.lines().empty());
}

TEST_F(AppDelegateTest, AWindowVisibleOnlyAtTheFourthCheckIsConfiguredThen) {
    auto window = windows.addWindow(primaryTitle);
    launch();
    // Hidden at launch, the window is missed by the check at launch, and retries follow every 200
    // ms: reads at 0, 200 and 400 ms.
    EXPECT_EQ(windows.windowListReads(), 1);
    mainLoop.loop().advanceBy(400ms);
    EXPECT_EQ(windows.windowListReads(), 3) << "the check at launch and two retries";
    EXPECT_EQ(window->alphaValue(), 1.0) << "a hidden primary window does not end the wait";

    window->setVisible(true);
    // Made visible at 400 ms, the window is seen only by the next check at 600 ms; nothing reacts
    // to the visibility change itself.
    mainLoop.loop().advanceBy(199ms);
    EXPECT_EQ(window->alphaValue(), 1.0);
    mainLoop.loop().advanceBy(1ms);
    EXPECT_EQ(window->alphaValue(), 0.0) << "configured by the third retry, 0.6 s after launch";
    EXPECT_EQ(windows.windowListReads(), 6) << "the fourth check, then closing and finding";

    mainLoop.loop().advanceBy(500ms);
    EXPECT_TRUE(isKiosk(*window));
    mainLoop.loop().advanceBy(20s);
    EXPECT_EQ(windows.windowListReads(), 6) << "no further checks";
}

TEST_F(AppDelegateTest, NoVisibleWindowGivesUpAfterFiftyRetriesEndingAssessmentModeAndTerminating) {
    auto hidden = windows.addWindow(primaryTitle);
    auto session = holdAssessmentSession();
    launch();
    // Lines printed while the session was held are left out of the comparison below.
    const auto before = output.lines().size();

    // One check at launch plus 49 retries by 9.8 s make 50 reads; the 50th retry, at 10 s, is the
    // 51st check and the last.
    mainLoop.loop().advanceBy(9800ms);
    EXPECT_EQ(windows.windowListReads(), 50);
    EXPECT_EQ(application.terminations, 0);
    mainLoop.loop().advanceBy(200ms);
    EXPECT_EQ(windows.windowListReads(), 51) << "51 checks in all";

    auto lines = output.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{"ERROR: timed out waiting for primary window, quitting",
                                        "Ending assessment mode",
                                        "Assessment state:  deactivating  (was active )",
                                        "Ending assessment mode"}))
        << "ended before terminate and again in the clean-up while the session is held";
    // The held session never answers, so the second end request is made and counted.
    EXPECT_EQ(session->endCount(), 2);
    EXPECT_EQ(application.terminations, 1);
    EXPECT_EQ(application.willTerminateCalls, 1);
    EXPECT_TRUE(delegate->didCleanupBeforeExit());
    EXPECT_EQ(delegate->terminationSignalSourceCount(), 0u);
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u) << "no retry after giving up";
    EXPECT_EQ(hidden->alphaValue(), 1.0);
}

TEST_F(AppDelegateTest, ClosesOtherClosableTitledWindowsAndKeepsTheFirstPrimaryOne) {
    struct Case {
        const char* title;
        std::uint64_t style;
        bool closed;
    };
    // Order matters: the first primary-titled window is kept. Only titled, closable windows are
    // closed, so the untitled window and the panel without a close control stay.
    const Case cases[] = {
        {"Preferences", standardStyle, true},              // before the primary window
        {primaryTitle, standardStyle, false},              // the primary window
        {"", standardStyle, false},                        // untitled
        {"Panel", titled | miniaturizable, false},         // no close control
        {primaryTitle, standardStyle, true},               // a second primary-titled window
    };
    std::vector<std::shared_ptr<InMemoryWindow>> made;
    for (const auto& c : cases) {
        made.push_back(windows.addWindow(c.title, c.style));
        made.back()->setVisible(true);
    }
    launch();
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i]->isClosed(), cases[i].closed) << "window " << i;
    }
    EXPECT_EQ(made[1]->tabbingMode(), platform::WindowTabbingMode::disallowed);
    EXPECT_EQ(made[1]->alphaValue(), 0.0) << "the kiosk configuration takes the first primary window";
    // Only the kept primary window gets tabbing disallowed; the untitled window keeps its
    // automatic mode.
    EXPECT_EQ(made[2]->tabbingMode(), platform::WindowTabbingMode::automatic);
}

TEST_F(AppDelegateTest, LeavingFullScreenIsAnsweredByANewEntryThatLeavesAlphaAndChromeAlone) {
    auto window = windows.addWindow(primaryTitle);
    window->setVisible(true);
    launch();
    mainLoop.loop().advanceBy(500ms);
    ASSERT_TRUE(isKiosk(*window));

    // Changes that a second run of the first-entry work would undo.
    window->setAlphaValue(0.5);
    window->setStyleMask(window->styleMask() | closable);
    // Each exit is answered by one more toggle, while the alpha and the added close control stay
    // as set; re-entry repeats only the toggle.
    for (int exit = 1; exit <= 3; ++exit) {
        window->exitFullScreenByUser();
        mainLoop.loop().runUntilIdle();
        EXPECT_TRUE(window->isFullScreen()) << "exit " << exit;
        EXPECT_EQ(window->toggleCount(), 1 + exit);
    }
    EXPECT_EQ(window->alphaValue(), 0.5);
    EXPECT_NE(window->styleMask() & closable, 0u);
}

TEST_F(AppDelegateTest, ConfigurationCases) {
    struct Case {
        const char* name;
        std::vector<platform::Rect> screens;
        bool hasZoomButton;
        platform::Point originAfter;
    };
    const Case cases[] = {
        {"no screens keep the origin", {}, true, {100, 100}},
        {"a screen moves the window to its origin", {{{-1280, 40}, {1280, 1024}}}, true, {-1280, 40}},
        {"no zoom button, nothing to disable", {{{0, 0}, {800, 600}}}, false, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryWindowSystem local;
        // Each case installs a local window system as the global one and calls
        // configureKioskWindow directly, without a launch.
        platform::setWindowSystem(&local);
        local.setScreens(c.screens);
        auto window = local.addWindow(primaryTitle, standardStyle, c.hasZoomButton);
        window->setVisible(true);
        AppDelegate caseDelegate;
        caseDelegate.configureKioskWindow();
        EXPECT_EQ(window->frameOrigin(), c.originAfter);
        // The fixture's loop still drives the delayed full-screen toggle for the local window.
        mainLoop.loop().advanceBy(500ms);
        EXPECT_TRUE(isKiosk(*window));
        // Restored as the last step of each case, so the global never points at the local system
        // once it is destroyed; EXPECT failures do not return early.
        platform::setWindowSystem(&windows);
    }
}

TEST_F(AppDelegateTest, APrimaryWindowGoneBeforeTheConfigurationOnlyWarns) {
    auto other = windows.addWindow("Preferences");
    // Only a non-primary window exists: the configuration still closes it, warns and stops, with
    // no observers and no toggle timer.
    delegate->configureKioskWindow();
    EXPECT_THAT(output.lines(), ElementsAre("WARNING: could not find primary window for kiosk configuration"));
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(windows.observerCount(), 0u);
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u);
}

TEST_F(AppDelegateTest, SigtermThenSigintGiveOneCleanUpAndOneTerminate) {
    auto window = windows.addWindow(primaryTitle);
    window->setVisible(true);
    launch();
    auto session = holdAssessmentSession();

    // Both signals arrive before the loop runs; their handlers run only at runUntilIdle, and only
    // one termination follows.
    signals.deliver(SIGTERM);
    signals.deliver(SIGINT);
    mainLoop.loop().runUntilIdle();

    EXPECT_TRUE(delegate->isTerminatingFromSignal());
    EXPECT_EQ(application.terminations, 1) << "the second signal does nothing";
    EXPECT_EQ(application.willTerminateCalls, 1);
    EXPECT_EQ(output.count("Ending assessment mode"), 1u) << "one clean-up";
    EXPECT_EQ(session->endCount(), 1);
    // applicationWillTerminate skipped the clean-up and removed the handlers.
    EXPECT_THAT(signals.history(), ElementsAre("ignore 2", "source 2", "ignore 15", "source 15", "cancel 2",
                                               "cancel 15", "default 2", "default 15"));
    EXPECT_EQ(signals.liveSourceCount(SIGINT) + signals.liveSourceCount(SIGTERM), 0u);

    // From now on a signal takes its default action.
    signals.deliver(SIGTERM);
    mainLoop.loop().runUntilIdle();
    EXPECT_THAT(signals.fatalSignals(), ElementsAre(SIGTERM));
    EXPECT_EQ(application.terminations, 1);
}

TEST_F(AppDelegateTest, TerminateRunsTheCleanUpThenRemovesTheHandlersAndTheCleanUpRunsOnce) {
    auto window = windows.addWindow(primaryTitle);
    window->setVisible(true);
    launch();
    auto session = holdAssessmentSession();

    platform::sharedApplication().terminate();
    EXPECT_FALSE(delegate->didCleanupBeforeExit()) << "carried out after the caller's work";
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(delegate->didCleanupBeforeExit());
    EXPECT_FALSE(delegate->isTerminatingFromSignal());
    EXPECT_EQ(delegate->terminationSignalSourceCount(), 0u);
    EXPECT_EQ(signals.disposition(SIGINT), platform::SignalDisposition::byDefault);
    EXPECT_EQ(signals.disposition(SIGTERM), platform::SignalDisposition::byDefault);

    // A second, direct call must not end assessment mode again: the count stays at one.
    delegate->cleanupBeforeExit();
    EXPECT_EQ(output.count("Ending assessment mode"), 1u);
    EXPECT_EQ(session->endCount(), 1);
}

TEST_F(AppDelegateTest, TheCleanUpShutsTheTracePipelineDownSendingWhatItHolds) {
    auto client = std::make_shared<AcceptingHttpClient>();
    TracePipelineSettings settings;
    // Every client the pipeline makes is this one, so the hosts it records are what the exporter
    // sent.
    settings.makeHttpClient = [client](const platform::HttpClientOptions&) { return client; };
    settings.exporter.extraHeaders = platform::HttpHeaders{};
    auto& telemetry = OpenTelemetryManager::shared();
    OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    telemetry.configureEndpoint("exam.test", 443, "/telemetry/v1/traces");
    // The schedule delay (5 s) has not passed: the span is still queued at the clean-up.
    endSpan(startSpan("Before.Exit"));
    EXPECT_TRUE(client->hosts().empty());

    delegate->cleanupBeforeExit();
    const auto sent = client->hosts();
    EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint().has_value());
    EXPECT_FALSE(startSpan("After.Exit")->isRecording());
    // The shared manager and the global tracer provider are reset before the last check, so later
    // tests do not inherit this pipeline.
    OpenTelemetryManagerTesting::setPipelineSettings({});
    tracing::setGlobalTracerProvider(nullptr);
    EXPECT_EQ(sent, std::vector<std::string>{"exam.test"});
}

// Every way out runs the clean-up once, in the same order: helper, the four bridges,
// assessment mode, telemetry; the network bridge in a task of its own afterwards.
TEST_F(AppDelegateTest, EveryWayOutRunsTheCleanUpStepsOnceInTheirOrder) {
    struct WayOut {
        const char* name;
        std::function<void()> take;
    };
    // The give-up way advances 10 s, the point at which the hidden window's 51st check fails.
    // SIGINT then SIGTERM shows that the second signal adds no second clean-up.
    const WayOut ways[] = {
        {"terminate", [] { platform::sharedApplication().terminate(); }},
        {"SIGTERM", [this] { signals.deliver(SIGTERM); }},
        {"SIGINT then SIGTERM",
         [this] {
             signals.deliver(SIGINT);
             signals.deliver(SIGTERM);
         }},
        {"the window wait gives up", [this] { mainLoop.loop().advanceBy(10s); }},
    };
    const std::vector<std::string> synchronous{"stopLoaderProcess",      "detachAudioBridge",
                                               "detachBatteryBridge",    "detachBrightnessBridge",
                                               "detachKeyboardBridge",   "endAssessmentMode",
                                               "shutdownTelemetry"};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        platform::InMemoryWindowSystem local;
        platform::setWindowSystem(&local);
        auto window = local.addWindow(primaryTitle);
        // Hidden only for the give-up way, so that its wait times out; every other way starts with
        // a configured window.
        window->setVisible(std::string(way.name) != "the window wait gives up");

        // Shared, because the network bridge's detach runs in a later task, which the recording
        // lambdas reach through this pointer.
        auto steps = std::make_shared<std::vector<std::string>>();
        std::vector<std::string> atReturn;
        auto recording = [steps](const char* step) { return [steps, step] { steps->push_back(step); }; };
        // The factory replaces each clean-up step with a recorder. It captures locals by
        // reference, which stay valid because the delegate is reset before this iteration ends.
        auto caseDelegate = std::make_unique<AppDelegate>([&](AppDelegate&) {
            AppDelegate::CleanupSteps cleanup;
            cleanup.stopLoaderProcess = recording("stopLoaderProcess");
            cleanup.detachAudioBridge = recording("detachAudioBridge");
            cleanup.detachBatteryBridge = recording("detachBatteryBridge");
            cleanup.detachBrightnessBridge = recording("detachBrightnessBridge");
            cleanup.detachKeyboardBridge = recording("detachKeyboardBridge");
            cleanup.detachNetworkBridge = recording("detachNetworkBridge");
            cleanup.endAssessmentMode = recording("endAssessmentMode");
            // Snapshots the steps at the last synchronous one, before the network bridge's detach
            // has run.
            cleanup.shutdownTelemetry = [steps, &atReturn] {
                steps->push_back("shutdownTelemetry");
                atReturn = *steps;
            };
            return cleanup;
        });
        RecordingApplication caseApplication;
        platform::setSharedApplication(&caseApplication);
        caseApplication.delegate = caseDelegate.get();
        caseDelegate->applicationDidFinishLaunching();

        way.take();
        mainLoop.loop().runUntilIdle();

        EXPECT_EQ(atReturn, synchronous) << "the network bridge's detach is not awaited";
        auto all = synchronous;
        all.push_back("detachNetworkBridge");
        EXPECT_EQ(*steps, all);
        EXPECT_EQ(caseApplication.willTerminateCalls, 1);
        caseDelegate->cleanupBeforeExit();
        mainLoop.loop().runUntilIdle();
        EXPECT_EQ(steps->size(), all.size()) << "the clean-up runs once";

        // The delegate is destroyed and its leftover tasks run while the local application and
        // window system are still installed; only then are the fixture's put back.
        caseDelegate.reset();
        mainLoop.loop().runUntilIdle();
        platform::setSharedApplication(&application);
        platform::setWindowSystem(&windows);
    }
}

TEST_F(AppDelegateTest, ASignalWhoseDelegateHasGoneMeanwhileDoesNothing) {
    launch();
    // The signal's work is queued; the delegate is destroyed before the loop runs it.
    signals.deliver(SIGTERM);
    delegate.reset();
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(application.terminations, 0);
}

}  // namespace
