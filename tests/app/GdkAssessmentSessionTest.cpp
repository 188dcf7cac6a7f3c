// Assessment mode with the X11 session, in this process: GTK on an X server and a window
// manager of the test's own, the assessment manager on the GLib main loop, and a second
// X client (x-grab-probe) that tries what any other program of the session could try.
#include "ApplicationTestSupport.h"
#include "TestXDisplay.h"

#include "platform/core/StandardOutput.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/x11/GdkAssessmentSession.h"
#include "session/AssessmentManager.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using platform::AssessmentSessionErrorCode;
using tracing::findAttribute;

// Each test drives the assessment manager against a real GTK window that the session factory finds
// by this title, and judges the result through the begin callback, the recorded states, trace
// spans, captured standard output and the exit code of a probe process. SetUp makes the window
// viewable before it installs the factory, and TearDown undoes that in reverse order. Every wait
// on the probe keeps the GLib loop iterating, so this process can still answer the X server while
// the probe runs.
constexpr const char* kioskTitle = "Ombrix Candidate";

// The result of one begin request: calls counts callback runs, so a test can tell one answer from
// none or a repeated one, and error keeps the last error passed, empty on success.
struct Outcome {
    int calls = 0;
    std::optional<platform::Error> error;
};

class GdkAssessmentSessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.isReady());
        platform::setMainEventLoop(&loop);
        // Restricting GDK to X11 before gtk_init_check makes the window an X window, which
        // isViewable, the unmap probe and GDK_WINDOW_XID all depend on.
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), kioskTitle);
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
        gtk_widget_show_all(window);
        // The factory is installed only after the server reports the window viewable, so no begin
        // looks for a window that is not yet mapped.
        ASSERT_TRUE(loop.runUntil([&] { return isViewable(); }, 10s));
        // The 1000ms retry period is what the held-keyboard test measures as the least wait before
        // failing, and it is long enough to outlast the 300ms hold in the brief-grab test.
        platform::setAssessmentSessionFactory(
            platform::makeGdkAssessmentSessionFactory({.windowTitle = kioskTitle, .beginRetryPeriod = 1000ms}));
    }

    void TearDown() override {
        // The manager goes first, then 50ms of loop iterations with a predicate that is never true
        // let callbacks queued by its end run while the loop and the factory still exist.
        manager.reset();
        loop.runUntil([] { return false; }, 50ms);
        platform::setAssessmentSessionFactory({});
        if (window) gtk_widget_destroy(window);
        // Closed before the X server stops, so nothing notices the server going away.
        if (GdkDisplay* gdkDisplay = gdk_display_get_default()) gdk_display_close(gdkDisplay);
        platform::setMainEventLoop(nullptr);
    }

    // Asks the X server rather than GTK, so true means the server has mapped the window; it is
    // false while GTK has created no GdkWindow yet.
    bool isViewable() {
        GdkWindow* gdkWindow = gtk_widget_get_window(window);
        if (gdkWindow == nullptr) return false;
        XWindowAttributes attributes;
        return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow), &attributes) &&
               attributes.map_state == IsViewable;
    }

    // The second X client's answer to a keyboard grab: 0 Success, 1 AlreadyGrabbed, ...
    int probe(const std::vector<std::string>& arguments) {
        ChildProcess::Options options;
        options.environment = {{"DISPLAY", display.name()}};
        // The probe's own arguments follow the program path, for example {"unmap", "<xid>"}.
        std::vector<std::string> command{X_GRAB_PROBE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess child(command, options);
        std::optional<int> status;
        // The main loop keeps running meanwhile: the grab's owner must answer the server.
        loop.runUntil([&] { return (status = child.waitForExit(0ms)).has_value(); }, 10s);
        // Yields -1 when the child has not exited within 10s or was ended by a signal, so neither
        // case can pass as 0 or 1.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    int tryKeyboardGrab() { return probe({"try"}); }

    // Starts a second client that holds the keyboard for the time given, once it holds it.
    std::unique_ptr<ChildProcess> holdKeyboard(std::chrono::milliseconds time) {
        ChildProcess::Options options;
        options.environment = {{"DISPLAY", display.name()}};
        // The probe's first output line is read back below; "held" means it owns the keyboard.
        options.standardOutput = work.path() / "probe.txt";
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{X_GRAB_PROBE, "hold", std::to_string(time.count())}, options);
        // Without this wait a begin could start before the probe grabs, and the test would not
        // exercise a held keyboard at all.
        const bool held = loop.runUntil(
            [&] {
                std::ifstream in(work.path() / "probe.txt");
                std::string line;
                return std::getline(in, line) && line == "held";
            },
            10s);
        // An EXPECT rather than an ASSERT, because this helper returns a value; the child is
        // returned either way.
        EXPECT_TRUE(held);
        return child;
    }

    Outcome& begin() {
        // The Outcome is owned jointly by the callback and outcomes, so the returned reference
        // stays valid for the whole test, even when the callback runs later or a test begins
        // twice.
        auto outcome = std::make_shared<Outcome>();
        outcomes.push_back(outcome);
        manager->beginAssessmentMode([outcome](std::optional<platform::Error> error) {
            ++outcome->calls;
            outcome->error = std::move(error);
        });
        return *outcome;
    }

    // Waits until the state has been passed through (a state may last less than one
    // main-loop iteration).
    bool waitForState(AssessmentStatus state) {
        return loop.runUntil([&] { return std::find(states->begin(), states->end(), state) != states->end(); }, 10s);
    }

    // Declaration order sets destruction order: the work directory, X display and loop outlive the
    // manager and every other member declared after them.
    ScopedWorkDirectory work{"gdk-assessment"};
    TestXDisplay display{work.path()};
    platform::GLibEventLoop loop;
    ScopedTracing tracing;
    platform::StandardOutputCapture output;
    GtkWidget* window = nullptr;
    // Shared with the manager's callback, so every state is kept even when it lasts less than one
    // loop iteration.
    std::shared_ptr<std::vector<AssessmentStatus>> states = std::make_shared<std::vector<AssessmentStatus>>();
    std::unique_ptr<AssessmentManager> manager = std::make_unique<AssessmentManager>(
        [states = states](AssessmentStatus state, const std::optional<platform::Error>&) { states->push_back(state); });
    std::vector<std::shared_ptr<Outcome>> outcomes;
};

TEST_F(GdkAssessmentSessionTest, AnActiveSessionKeepsOtherClientsFromTheKeyboardUntilItEnds) {
    // Baseline: a grab succeeds without a session, so the AlreadyGrabbed below comes from the
    // session.
    EXPECT_EQ(tryKeyboardGrab(), 0) << "before assessment mode anyone may grab";

    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1; }, 10s));
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->localizedDescription();
    EXPECT_EQ(manager->assessmentState().state(), AssessmentStatus::active);
    EXPECT_EQ(tryKeyboardGrab(), 1) << "AlreadyGrabbed while active";

    manager->endAssessmentMode();
    ASSERT_TRUE(waitForState(AssessmentStatus::inactive));
    // Exactly one end notification reaches standard output.
    EXPECT_EQ(output.count("assessmentSessionDidEnd"), 1u);
    EXPECT_EQ(tryKeyboardGrab(), 0) << "released by the end";
    const auto ends = tracing.processor().spansNamed("AssessmentManager.EndAssessmentMode");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(findAttribute(ends[0].attributes, "assessment.end_reason")->asString(), "normal");
}

TEST_F(GdkAssessmentSessionTest, AKeyboardHeldByAnotherClientMakesTheBeginFailAfterRetrying) {
    // Held for 20s, far longer than the 1000ms retry period, so the begin has to give up while the
    // probe still holds the keyboard.
    auto holder = holdKeyboard(20s);
    const auto started = std::chrono::steady_clock::now();
    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1; }, 10s));
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->domain, platform::assessmentSessionErrorDomain);
    EXPECT_EQ(outcome.error->code, static_cast<int>(AssessmentSessionErrorCode::alreadyGrabbed));
    EXPECT_EQ(outcome.error->localizedDescription(), "Another application holds the keyboard or the pointer");
    // Only a lower bound is checked; the time is measured around begin, so it includes the
    // retrying.
    EXPECT_GE(waited, 1000ms) << "tried again for a moment first";
    // The state machine's row for a failure to begin.
    EXPECT_EQ(manager->assessmentState().state(), AssessmentStatus::inactive);
    EXPECT_EQ(manager->assessmentSession(), nullptr);
    EXPECT_EQ(manager->assessmentState().error(), outcome.error);
    const auto spans = tracing.processor().spansNamed("AssessmentManager.BeginAssessmentMode");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status, tracing::StatusCode::Error);
    EXPECT_EQ(spans[0].statusDescription, "Another application holds the keyboard or the pointer");
    EXPECT_EQ(findAttribute(spans[0].attributes, "kiosk.error_type")->asString(), "AssessmentSessionError");

    // Once the other client lets go, a new start succeeds.
    holder.reset();
    auto& again = begin();
    ASSERT_TRUE(loop.runUntil([&] { return again.calls == 1; }, 10s));
    EXPECT_FALSE(again.error.has_value());
}

TEST_F(GdkAssessmentSessionTest, AGrabHeldOnlyBrieflyByAnotherClientIsWaitedFor) {
    // 300ms is shorter than the 1000ms retry period, so a retry finds the keyboard free; the
    // AlreadyGrabbed answer that follows shows the session then owns it.
    auto holder = holdKeyboard(300ms);
    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1; }, 10s));
    EXPECT_FALSE(outcome.error.has_value()) << outcome.error->localizedDescription();
    EXPECT_EQ(tryKeyboardGrab(), 1);
}

TEST_F(GdkAssessmentSessionTest, AnotherClientUnmappingTheWindowInterruptsTheSession) {
    // These details show up on the interruption's end span, checked below as candidate.examUuid.
    manager->updateCandidate("exam-1", "student-1");
    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1 && !outcome.error; }, 10s));

    const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    // Another client unmaps this process's window; exit 0 means its request went through.
    EXPECT_EQ(probe({"unmap", std::to_string(xid)}), 0);
    // The interrupted session is asked to end and its end follows.
    ASSERT_TRUE(waitForState(AssessmentStatus::inactive));
    // The full history: the interruption is recorded as a state of its own before the end.
    EXPECT_EQ(*states, (std::vector<AssessmentStatus>{AssessmentStatus::activating, AssessmentStatus::active,
                                                      AssessmentStatus::interrupted, AssessmentStatus::inactive}));

    ASSERT_TRUE(manager->assessmentState().error().has_value());
    const auto& error = *manager->assessmentState().error();
    EXPECT_EQ(error.domain, platform::assessmentSessionErrorDomain);
    EXPECT_EQ(error.code, static_cast<int>(AssessmentSessionErrorCode::windowHidden)) << error.description;
    const auto ends = tracing.processor().spansNamed("AssessmentManager.EndAssessmentMode");
    // Two end spans: the interruption's, with status Error and the error's description, followed
    // by the normal end that comes after it.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(findAttribute(ends[0].attributes, "assessment.end_reason")->asString(), "interrupted");
    EXPECT_EQ(ends[0].status, tracing::StatusCode::Error);
    EXPECT_EQ(ends[0].statusDescription, error.description);
    EXPECT_EQ(findAttribute(ends[0].attributes, "candidate.examUuid")->asString(), "exam-1");
    EXPECT_EQ(findAttribute(ends[1].attributes, "assessment.end_reason")->asString(), "normal");
    EXPECT_EQ(tryKeyboardGrab(), 0) << "nothing is grabbed any more";
}

TEST_F(GdkAssessmentSessionTest, AMenuOfTheApplicationBorrowsTheGrabAndTheSessionTakesItBack) {
    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1 && !outcome.error; }, 10s));

    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Reload"));
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    gtk_menu_popup_at_widget(GTK_MENU(menu), window, GDK_GRAVITY_CENTER, GDK_GRAVITY_NORTH_WEST, nullptr);
    ASSERT_TRUE(loop.runUntil([&] { return gtk_widget_get_mapped(menu); }, 10s));
    // The menu's grab belongs to this client, so the probe still sees AlreadyGrabbed while the
    // menu is open.
    EXPECT_EQ(tryKeyboardGrab(), 1) << "the menu holds the grab for this client";

    gtk_menu_popdown(GTK_MENU(menu));
    // 300ms of loop time with no exit condition lets the popdown and the session's new grab be
    // processed before the checks.
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(manager->assessmentState().state(), AssessmentStatus::active);
    EXPECT_EQ(tryKeyboardGrab(), 1) << "taken back after the menu closed";
    gtk_widget_destroy(menu);
}

TEST_F(GdkAssessmentSessionTest, WithoutTheKioskWindowTheBeginFails) {
    // With the title changed, no window matches the one the factory looks for, so begin reports
    // noWindow and the state stays inactive.
    gtk_window_set_title(GTK_WINDOW(window), "Another Title");
    auto& outcome = begin();
    ASSERT_TRUE(loop.runUntil([&] { return outcome.calls == 1; }, 10s));
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, static_cast<int>(AssessmentSessionErrorCode::noWindow));
    EXPECT_EQ(manager->assessmentState().state(), AssessmentStatus::inactive);
}

}  // namespace
