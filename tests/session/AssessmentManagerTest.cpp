/*
 * Tests AssessmentManager's assessment-mode states against InMemoryAssessmentSession objects that
 * the harness creates and answers by hand. The harness builds the manager with a state-change
 * callback and a session factory. The factory records each configuration and gives each new
 * session the begin outcome set at that moment. Tests call begin and run the manual main loop,
 * then either drive the session (completeBegin, interrupt, endBySystem, completeEnd) or call the
 * manager's session callbacks directly. Checks cover printed lines, waiter answers and their
 * errors, the begin, end and heartbeat spans with their attributes, and the heartbeat timer's
 * period and restarts.
 */
#include "session/AssessmentManager.h"

#include "platform/core/InMemoryAssessmentSession.h"
#include "platform/core/StandardOutput.h"
#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using platform::InMemoryAssessmentSession;
using testing::ElementsAre;
using tracing::findAttribute;
using namespace std::chrono_literals;

// The error used for every session failure and interruption; the next line is how it appears in
// printed output.
const platform::Error systemError("AEAssessmentErrorDomain", 1, "Assessment failed");
const std::string systemErrorText = "Error Domain=AEAssessmentErrorDomain Code=1 \"Assessment failed\"";

// A missing attribute and a non-string attribute both read as "<absent>", so the tables can expect
// absence as plain text.
std::string stringAttribute(const tracing::SpanData& span, const std::string& key) {
    const auto* value = findAttribute(span.attributes, key);
    return value && value->isString() ? value->asString() : "<absent>";
}

// What one beginAssessmentMode call got back.
struct Outcome {
    // Counts answers, so a waiter answered twice shows up as 2 and not as success.
    int calls = 0;
    std::optional<platform::Error> error;
    // Success means exactly one answer, with no error.
    bool succeeded() const { return calls == 1 && !error; }
    std::string errorText() const { return error ? error->localizedDescription() : ""; }
};

// A manager on a manual main loop whose sessions the test drives, with its spans, its
// printed lines and its state changes recorded.
class AssessmentHarness {
public:
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    platform::StandardOutputCapture output;

    // Sessions answer only when the test says so, unless told otherwise.
    InMemoryAssessmentSession::BeginOutcome nextOutcome = InMemoryAssessmentSession::BeginOutcome::waitsForSystem;
    // Given to each new session as the error it reports when its outcome is a failure to begin.
    platform::Error nextFailure = systemError;
    std::vector<std::shared_ptr<InMemoryAssessmentSession>> sessions;
    std::vector<platform::AssessmentConfiguration> configurations;
    // Each change the manager reports, with the error it passed along.
    std::vector<std::pair<AssessmentStatus, std::optional<platform::Error>>> stateChanges;

    // The factory reads nextOutcome when the session is created, so a change to nextOutcome only
    // affects sessions made later, for example one started from inside a waiter.
    AssessmentManager manager{
        [this](AssessmentStatus state, const std::optional<platform::Error>& error) {
            stateChanges.emplace_back(state, error);
        },
        [this](const platform::AssessmentConfiguration& configuration) {
            configurations.push_back(configuration);
            auto session = std::make_shared<InMemoryAssessmentSession>(configuration);
            session->setBeginOutcome(nextOutcome, nextFailure);
            sessions.push_back(session);
            return session;
        }};

    void run() { mainLoop.loop().runUntilIdle(); }

    // The outcome is shared with the callback, so an answer that arrives later, on the loop, is
    // still recorded.
    std::shared_ptr<Outcome> begin() {
        auto outcome = std::make_shared<Outcome>();
        manager.beginAssessmentMode([outcome](std::optional<platform::Error> error) {
            ++outcome->calls;
            outcome->error = std::move(error);
        });
        return outcome;
    }

    // The first run lets the manager create and begin the session; the second delivers
    // completeBegin's begin callback. Only after both is the state active.
    void activate() {
        begin();
        run();
        sessions.back()->completeBegin();
        run();
        ASSERT_EQ(manager.assessmentState().state(), AssessmentStatus::active);
    }

    // Reads only spans already ended; a begin span still waiting for its session does not appear.
    std::vector<tracing::SpanData> spans(const std::string& name) { return tracing.processor().spansNamed(name); }

};

// A fresh manager, loop and capture for each TEST_F.
class AssessmentManagerTest : public testing::Test, public AssessmentHarness {};

// Each case reaches a state in a fresh harness, clears the spans, then starts once more and checks
// the answer to that start.
TEST(AssessmentManagerTableTest, StartFromEachState) {
    struct Case {
        const char* name;
        std::function<void(AssessmentHarness&)> reach;
        AssessmentStatus stateAfter;
        const char* errorText;        // "" when the start succeeds or waits
        bool completesAtOnce;         // answered without a session callback
        const char* refusalAttribute; // "assessment.error", or "<absent>"
        std::size_t sessionsAfter;
    };
    // Inactive and activating both wait on one session: the second start joins the pending one.
    // Active succeeds at once without a new session. Deactivating and interrupted refuse with the
    // same kind of error and differ only in the refusal attribute on the span.
    const Case cases[] = {
        {"inactive", [](AssessmentHarness&) {}, AssessmentStatus::activating, "", false, "<absent>", 1},
        {"activating", [](AssessmentHarness& t) { t.begin(); t.run(); }, AssessmentStatus::activating, "", false,
         "<absent>", 1},
        {"active", [](AssessmentHarness& t) { t.activate(); }, AssessmentStatus::active, "", true, "<absent>", 1},
        {"deactivating",
         [](AssessmentHarness& t) {
             t.activate();
             // The session's end has not arrived.
             t.sessions.back()->setAnswersEnd(false);
             // The session holds back its end, so the state stays deactivating for the start
             // below.
             t.manager.endAssessmentMode();
         },
         AssessmentStatus::deactivating, "Assessment mode cannot start from state deactivating", true,
         "cannotStartFromDeactivating", 1},
        {"interrupted, session held",
         [](AssessmentHarness& t) {
             t.activate();
             // The session's end that the interruption asks for has not arrived.
             t.sessions.back()->setAnswersEnd(false);
             // The interruption asks the session to end; the held-back end keeps the session in
             // place.
             t.sessions.back()->interrupt(systemError);
             t.run();
         },
         AssessmentStatus::interrupted, "Assessment mode cannot start from state interrupted", true,
         "sessionAlreadyExists", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssessmentHarness t;
        c.reach(t);
        // Clearing here leaves only the span of the start under test.
        t.tracing.processor().clear();
        auto outcome = t.begin();
        // Even a start that completes at once is answered on the loop, never from inside
        // beginAssessmentMode.
        EXPECT_EQ(outcome->calls, 0) << "answered inside the call";
        t.run();
        EXPECT_EQ(t.manager.assessmentState().state(), c.stateAfter);
        EXPECT_EQ(t.sessions.size(), c.sessionsAfter);
        if (c.completesAtOnce) {
            EXPECT_EQ(outcome->calls, 1);
            EXPECT_EQ(outcome->errorText(), c.errorText);
            auto begun = t.spans("AssessmentManager.BeginAssessmentMode");
            ASSERT_EQ(begun.size(), 1u);
            EXPECT_EQ(stringAttribute(begun[0], "assessment.error"), c.refusalAttribute);
            if (outcome->error) {
                EXPECT_EQ(begun[0].status, tracing::StatusCode::Error);
                EXPECT_EQ(begun[0].statusDescription, c.errorText);
                EXPECT_EQ(stringAttribute(begun[0], "kiosk.error"), c.errorText);
                EXPECT_EQ(stringAttribute(begun[0], "kiosk.error_type"), "AssessmentModeError");
                EXPECT_EQ(findAttribute(begun[0].attributes, "assessment.started"), nullptr);
            } else {
                EXPECT_EQ(begun[0].status, tracing::StatusCode::Ok);
                EXPECT_TRUE(findAttribute(begun[0].attributes, "assessment.started")->asBool());
            }
        } else {
            EXPECT_EQ(outcome->calls, 0) << "waits for the session";
            EXPECT_TRUE(t.spans("AssessmentManager.BeginAssessmentMode").empty()) << "the span lasts while waiting";
        }
    }
}

// One start, the first case of the table above, checked for its configuration, printing and
// reported state change.
TEST_F(AssessmentManagerTest, AStartMakesOneSessionWithScreenshotsAllowedAndPrintsIt) {
    auto outcome = begin();
    run();
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_TRUE(configurations[0].allowsScreenshots);
    EXPECT_EQ(sessions[0]->beginCount(), 1);
    EXPECT_EQ(manager.assessmentSession(), sessions[0]);
    // The state line is printed before the line about starting.
    EXPECT_THAT(output.lines(), ElementsAre("Assessment state:  activating  (was inactive )", "Starting assessment mode"));
    ASSERT_EQ(stateChanges.size(), 1u);
    EXPECT_EQ(stateChanges[0].first, AssessmentStatus::activating);
}

// Two waiters hold one activating session; then one callback per case is called directly on the
// manager.
TEST(AssessmentManagerTableTest, SessionCallbacks) {
    enum class Callback { didBegin, didEnd, failedToBegin, interrupted };
    struct Case {
        Callback callback;
        AssessmentStatus stateAfter;
        bool sessionKept;
        const char* waiterError;  // "" for success
        std::vector<std::string> lines;
        const char* endReason;  // "<none>" when no end span is made
        bool errorStored;
        int endsSent;
    };
    // didBegin answers both waiters with success and keeps the session. didEnd before the begin
    // fails them with ended-before-active and writes a normal end span. A failure to begin drops
    // the session, stores the error, and sends one end without an end span. An interruption keeps
    // the session, writes an interrupted end span, and sends one end.
    const Case cases[] = {
        {Callback::didBegin, AssessmentStatus::active, true, "",
         {"assessmentSessionDidBegin", "Assessment state:  active  (was activating )"}, "<none>", false, 0},
        {Callback::didEnd, AssessmentStatus::inactive, false, "Assessment mode ended before it became active",
         {"assessmentSessionDidEnd", "Assessment state:  inactive  (was activating )"}, "normal", false, 0},
        {Callback::failedToBegin, AssessmentStatus::inactive, false, "Assessment failed",
         {"Error at assessmentSession:  " + systemErrorText, "Assessment state:  inactive  (was activating )"}, "<none>",
         true, 1},
        {Callback::interrupted, AssessmentStatus::interrupted, true, "Assessment failed",
         {"assessmentSession interrupted:  " + systemErrorText, "Assessment state:  interrupted  (was activating )"},
         "interrupted", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.callback));
        AssessmentHarness t;
        // Known ids put candidate attributes on end spans and let didBegin start the heartbeat.
        t.manager.updateCandidate("exam-1", "student-1");
        auto first = t.begin();
        auto second = t.begin();
        t.run();
        auto session = t.sessions.at(0);
        t.tracing.processor().clear();
        // Only lines printed by the callback are compared.
        const std::size_t linesBefore = t.output.lines().size();

        switch (c.callback) {
            case Callback::didBegin: t.manager.assessmentSessionDidBegin(*session); break;
            case Callback::didEnd: t.manager.assessmentSessionDidEnd(*session); break;
            case Callback::failedToBegin: t.manager.assessmentSessionFailedToBeginWithError(*session, systemError); break;
            case Callback::interrupted: t.manager.assessmentSessionWasInterruptedWithError(*session, systemError); break;
        }

        auto lines = t.output.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()), c.lines);
        EXPECT_EQ(t.manager.assessmentState().state(), c.stateAfter);
        EXPECT_EQ(t.manager.assessmentSession() != nullptr, c.sessionKept);
        for (const auto& outcome : {first, second}) {
            EXPECT_EQ(outcome->calls, 1);
            EXPECT_EQ(outcome->errorText(), c.waiterError);
        }
        // An end span carries the ids, and they are cleared after it is written.
        auto ends = t.spans("AssessmentManager.EndAssessmentMode");
        if (std::string(c.endReason) == "<none>") {
            EXPECT_TRUE(ends.empty());
        } else {
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_EQ(stringAttribute(ends[0], "assessment.end_reason"), c.endReason);
            EXPECT_FALSE(findAttribute(ends[0].attributes, "assessment.active")->asBool());
            EXPECT_EQ(stringAttribute(ends[0], "candidate.examUuid"), "exam-1");
            EXPECT_EQ(stringAttribute(ends[0], "candidate.studentUuid"), "student-1");
            EXPECT_FALSE(t.manager.examUuid().has_value()) << "ids are cleared after an end span";
        }
        EXPECT_EQ(t.manager.assessmentState().error().has_value(), c.errorStored);
        EXPECT_EQ(session->endCount(), c.endsSent);
        // Only the begin with both ids known starts the heartbeat.
        EXPECT_EQ(t.manager.isHeartbeatRunning(), c.callback == Callback::didBegin);
        EXPECT_EQ(t.spans("AssessmentManager.AssessmentActive").size(), c.callback == Callback::didBegin ? 1u : 0u);
    }
}

TEST_F(AssessmentManagerTest, CallersWaitingOnAnActivatingSessionAllReturnWhenItBegins) {
    auto first = begin();
    auto second = begin();
    run();
    // The second start joins the first one, so only one session is made and only one line is
    // printed.
    EXPECT_EQ(output.count("Starting assessment mode"), 1u);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(first->calls + second->calls, 0);

    sessions[0]->completeBegin();
    run();
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(second->succeeded());
    auto begun = spans("AssessmentManager.BeginAssessmentMode");
    ASSERT_EQ(begun.size(), 2u);
    for (const auto& span : begun) {
        EXPECT_TRUE(findAttribute(span.attributes, "assessment.started")->asBool());
        EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    }
}

// A waiter starts again from inside its failure answer. The retry succeeds, so that start must
// land in a new waiter list and not be answered with the failure being delivered.
TEST_F(AssessmentManagerTest, AStartFromAResumedWaiterJoinsANewList) {
    nextOutcome = InMemoryAssessmentSession::BeginOutcome::failsToBegin;
    std::shared_ptr<Outcome> retry;
    manager.beginAssessmentMode([&](std::optional<platform::Error> error) {
        ASSERT_TRUE(error);
        // Set before the retry's session is created, so that session begins at once.
        nextOutcome = InMemoryAssessmentSession::BeginOutcome::begins;
        retry = begin();
    });
    run();
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->succeeded());
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::active);
}

TEST_F(AssessmentManagerTest, ASessionFailingToBeginHandsItsErrorToEveryWaiterAndIsAskedToEnd) {
    nextOutcome = InMemoryAssessmentSession::BeginOutcome::failsToBegin;
    auto first = begin();
    auto second = begin();
    run();
    for (const auto& outcome : {first, second}) {
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->error, systemError) << "the session's error, unchanged";
    }
    // The failed session is asked to end once, but no end span is written because the session
    // never became active.
    EXPECT_EQ(sessions[0]->endCount(), 1);
    EXPECT_EQ(manager.assessmentSession(), nullptr);
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::inactive);
    EXPECT_TRUE(spans("AssessmentManager.EndAssessmentMode").empty());
    // The failure's error goes on the start spans, with its own type.
    auto begun = spans("AssessmentManager.BeginAssessmentMode");
    ASSERT_EQ(begun.size(), 2u);
    // The session's error is typed PlatformError on the span; refusals made by the manager are
    // typed AssessmentModeError.
    EXPECT_EQ(stringAttribute(begun[0], "kiosk.error_type"), "PlatformError");

    // No retry by itself; a later start makes a new session.
    nextOutcome = InMemoryAssessmentSession::BeginOutcome::begins;
    auto later = begin();
    run();
    EXPECT_TRUE(later->succeeded());
    EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(AssessmentManagerTest, AnInterruptionGivesTwoEndSpansAndRefusesStartsUntilTheSessionHasEnded) {
    manager.updateCandidate("exam-1", "student-1");
    activate();
    tracing.processor().clear();

    // The first end span comes from the interruption and carries the error and the ids. The second
    // comes from the session's own end, after the ids were cleared.
    sessions[0]->interrupt(systemError);
    mainLoop.loop().runUntilIdle();  // the interruption, then the session's end it asked for

    auto ends = spans("AssessmentManager.EndAssessmentMode");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(stringAttribute(ends[0], "assessment.end_reason"), "interrupted");
    EXPECT_EQ(ends[0].status, tracing::StatusCode::Error);
    EXPECT_EQ(ends[0].statusDescription, "Assessment failed");
    EXPECT_EQ(stringAttribute(ends[0], "assessment.error"), "Assessment failed");
    EXPECT_EQ(stringAttribute(ends[0], "candidate.examUuid"), "exam-1");
    EXPECT_EQ(stringAttribute(ends[1], "assessment.end_reason"), "normal");
    EXPECT_EQ(ends[1].status, tracing::StatusCode::Ok);
    EXPECT_EQ(stringAttribute(ends[1], "assessment.error"), "<absent>");
    EXPECT_EQ(stringAttribute(ends[1], "candidate.examUuid"), "<absent>");
    EXPECT_EQ(stringAttribute(ends[1], "candidate.studentUuid"), "<absent>");

    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::inactive);
    // The interruption's error stays stored after the state returns to inactive.
    EXPECT_EQ(manager.assessmentState().error(), systemError);
    EXPECT_EQ(manager.assessmentSession(), nullptr);
    EXPECT_THAT(output.lines(), testing::IsSupersetOf({"assessmentSession interrupted:  " + systemErrorText,
                                                       std::string("Assessment state:  interrupted  (was active )"),
                                                       std::string("assessmentSessionDidEnd"),
                                                       std::string("Assessment state:  inactive  (was interrupted )")}));

    // Once the session has ended, a start makes a new session and is no longer refused.
    auto again = begin();
    run();
    EXPECT_EQ(sessions.size(), 2u) << "after the end a start makes a new session";
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::activating);
}

TEST_F(AssessmentManagerTest, TheSessionEndingBeforeItBeganFailsEveryWaiter) {
    auto first = begin();
    auto second = begin();
    run();
    // The system ends the session before it began, so both waiters get an error.
    sessions[0]->endBySystem();
    run();
    for (const auto& outcome : {first, second}) {
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->errorText(), "Assessment mode ended before it became active");
        EXPECT_EQ(outcome->error->typeName, "AssessmentModeError");
    }
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::inactive);
}

TEST_F(AssessmentManagerTest, EndingTwiceBeforeTheEndArrivesAsksTheSessionTwice) {
    activate();
    const std::size_t before = output.lines().size();
    // The second end prints its line and asks the session again, but the state is already
    // deactivating, so no state line follows.
    manager.endAssessmentMode();
    manager.endAssessmentMode();
    auto lines = output.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{"Ending assessment mode", "Assessment state:  deactivating  (was active )",
                                        "Ending assessment mode"}));
    EXPECT_EQ(sessions[0]->endCount(), 2);
    run();
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::inactive);
    // Two end requests, but only one end arrives and is handled.
    EXPECT_EQ(output.count("assessmentSessionDidEnd"), 1u);
}

// With no session, an end prints nothing and changes no state.
TEST_F(AssessmentManagerTest, EndingWithoutASessionDoesNothing) {
    manager.endAssessmentMode();
    run();
    EXPECT_TRUE(output.lines().empty());
    EXPECT_TRUE(stateChanges.empty());
}

// The first session fails to begin and is dropped. The second is then left waiting, so it is the
// current one.
TEST_F(AssessmentManagerTest, ALateAnswerOfADroppedSessionLeavesTheCurrentOneAlone) {
    nextOutcome = InMemoryAssessmentSession::BeginOutcome::failsToBegin;
    begin();
    run();
    auto failed = sessions.at(0);
    nextOutcome = InMemoryAssessmentSession::BeginOutcome::waitsForSystem;
    auto waiting = begin();
    run();
    ASSERT_EQ(manager.assessmentState().state(), AssessmentStatus::activating);

    // The failed session answers the end it was sent.
    manager.assessmentSessionDidEnd(*failed);
    // Callbacks from a session that is no longer current change neither the state nor the waiters.
    manager.assessmentSessionDidBegin(*failed);
    EXPECT_EQ(manager.assessmentState().state(), AssessmentStatus::activating);
    EXPECT_EQ(manager.assessmentSession(), sessions.at(1));
    EXPECT_EQ(waiting->calls, 0);
    sessions.at(1)->completeBegin();
    run();
    EXPECT_TRUE(waiting->succeeded());
}

// Ticks come every 300 s from the begin: one span at the begin, none more at 299 s, a second at
// 300 s and a third at 600 s.
TEST_F(AssessmentManagerTest, HeartbeatStartsAtBeginOnlyWithBothIdsAndTicksEvery300Seconds) {
    manager.updateCandidate("exam-1", "student-1");
    EXPECT_FALSE(manager.isHeartbeatRunning()) << "ids before the begin only wait";
    activate();
    auto heartbeats = [this] { return spans("AssessmentManager.AssessmentActive"); };
    ASSERT_EQ(heartbeats().size(), 1u) << "an immediate span at the begin";
    const auto first = heartbeats()[0];
    EXPECT_TRUE(findAttribute(first.attributes, "assessment.active")->asBool());
    EXPECT_EQ(stringAttribute(first, "candidate.examUuid"), "exam-1");
    EXPECT_EQ(stringAttribute(first, "candidate.studentUuid"), "student-1");
    EXPECT_EQ(first.status, tracing::StatusCode::Ok);

    // advanceBy moves the manual clock and fires due timers, so no real time passes.
    mainLoop.loop().advanceBy(299s);
    EXPECT_EQ(heartbeats().size(), 1u);
    mainLoop.loop().advanceBy(1s);
    EXPECT_EQ(heartbeats().size(), 2u);
    mainLoop.loop().advanceBy(300s);
    EXPECT_EQ(heartbeats().size(), 3u);

    // While deactivating (the session's end held back), ticks emit nothing.
    sessions[0]->setAnswersEnd(false);
    // The timer keeps running while deactivating, but its ticks write no span.
    manager.endAssessmentMode();
    mainLoop.loop().advanceBy(300s);
    EXPECT_EQ(heartbeats().size(), 3u);
    EXPECT_TRUE(manager.isHeartbeatRunning());
    // The end stops the timer.
    sessions[0]->completeEnd();
    // The end that arrives here stops the timer.
    run();
    EXPECT_FALSE(manager.isHeartbeatRunning());
    mainLoop.loop().advanceBy(900s);
    EXPECT_EQ(heartbeats().size(), 3u);
    // No timer is left behind after the end.
    EXPECT_EQ(mainLoop.loop().pendingTimerCount(), 0u);
}

// Candidate updates arrive 100 s into a heartbeat period. A change to either id restarts the
// heartbeat; the same ids leave it alone.
TEST(AssessmentManagerTableTest, HeartbeatRestartRulesOfUpdateCandidate) {
    struct Case {
        const char* name;
        std::string exam;
        std::string student;
        bool restarts;
    };
    // With a restart: an immediate span, still one after 200 s, and a second at 300 s. Without a
    // restart: the old tick at 200 s, and nothing more at 300 s.
    const Case cases[] = {
        {"same ids", "exam-1", "student-1", false},
        {"other exam id", "exam-2", "student-1", true},
        {"other student id", "exam-1", "student-2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssessmentHarness t;
        t.manager.updateCandidate("exam-1", "student-1");
        t.activate();
        t.mainLoop.loop().advanceBy(100s);
        t.tracing.processor().clear();

        t.manager.updateCandidate(c.exam, c.student);
        EXPECT_EQ(t.manager.examUuid(), c.exam);
        EXPECT_EQ(t.manager.studentUuid(), c.student);
        EXPECT_EQ(t.spans("AssessmentManager.AssessmentActive").size(), c.restarts ? 1u : 0u) << "immediate span";
        // The old period would tick 200 s from now, a new one 300 s from now.
        t.mainLoop.loop().advanceBy(200s);
        EXPECT_EQ(t.spans("AssessmentManager.AssessmentActive").size(), 1u);
        t.mainLoop.loop().advanceBy(100s);
        EXPECT_EQ(t.spans("AssessmentManager.AssessmentActive").size(), c.restarts ? 2u : 1u);
        // A restart replaces the timer rather than adding a second one.
        EXPECT_EQ(t.mainLoop.loop().pendingTimerCount(), 1u) << "one heartbeat timer at most";
        auto last = t.spans("AssessmentManager.AssessmentActive").back();
        EXPECT_EQ(stringAttribute(last, "candidate.examUuid"), c.exam);
    }
}

TEST_F(AssessmentManagerTest, IdsGivenWhileNotActiveAreOnlyStored) {
    activate();
    manager.endAssessmentMode();
    // The end was asked for, so ids given now are stored without starting the heartbeat.
    manager.updateCandidate("exam-1", "student-1");
    EXPECT_FALSE(manager.isHeartbeatRunning());
    EXPECT_TRUE(spans("AssessmentManager.AssessmentActive").empty());
    EXPECT_EQ(manager.examUuid(), "exam-1");
}

TEST_F(AssessmentManagerTest, ASessionBegunAfterAnEndHasNoHeartbeatUntilTheIdsComeAgain) {
    manager.updateCandidate("exam-1", "student-1");
    activate();
    manager.endAssessmentMode();
    run();
    activate();
    EXPECT_FALSE(manager.isHeartbeatRunning());
    // The end cleared the ids, so the new session has no candidate attributes and no heartbeat.
    EXPECT_TRUE(manager.candidateAttributes().empty());
    // Giving the ids again while active starts the heartbeat.
    manager.updateCandidate("exam-1", "student-1");
    EXPECT_TRUE(manager.isHeartbeatRunning());
}

TEST_F(AssessmentManagerTest, OnAssessmentActiveRunsAfterTheWaitersAndTheHeartbeat) {
    std::vector<std::string> order;
    manager.setOnAssessmentActive([&] { order.push_back("active callback"); });
    manager.beginAssessmentMode([&](std::optional<platform::Error>) { order.push_back("waiter"); });
    run();
    sessions[0]->completeBegin();
    run();
    // Waiters are answered first, then the active callback runs.
    EXPECT_THAT(order, ElementsAre("waiter", "active callback"));
}

// Only a real change prints a line and calls the callback. Writing the current state again does
// neither, and setting the error alone does neither. The error is passed with the next state
// change.
TEST(AssessmentStateTest, PrintsEveryRealChangeThenCallsTheCallback) {
    platform::StandardOutputCapture output;
    std::vector<std::pair<AssessmentStatus, std::optional<platform::Error>>> calls;
    AssessmentState state([&](AssessmentStatus status, const std::optional<platform::Error>& error) {
        // The line is already printed when the callback runs.
        EXPECT_EQ(output.lines().size(), calls.size() + 1);
        calls.emplace_back(status, error);
    });
    // inactive is the starting state, so this write is not a change.
    state.setState(AssessmentStatus::inactive);
    EXPECT_TRUE(output.lines().empty()) << "writing the current state again prints nothing";
    state.setState(AssessmentStatus::activating);
    // Stored now and reported only with the change to interrupted below.
    state.setError(systemError);
    state.setState(AssessmentStatus::interrupted);
    // A repeat of interrupted is not a change, so only two lines and two calls result.
    state.setState(AssessmentStatus::interrupted);
    EXPECT_THAT(output.lines(), ElementsAre("Assessment state:  activating  (was inactive )",
                                            "Assessment state:  interrupted  (was activating )"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(AssessmentStatus::activating, std::optional<platform::Error>{}));
    EXPECT_EQ(calls[1], std::make_pair(AssessmentStatus::interrupted, std::optional<platform::Error>{systemError}));
}

TEST(AssessmentModeErrorTest, DescriptionsNameTheState) {
    const std::pair<AssessmentStatus, const char*> cases[] = {
        {AssessmentStatus::inactive, "Assessment mode cannot start from state inactive"},
        {AssessmentStatus::active, "Assessment mode cannot start from state active"},
        {AssessmentStatus::activating, "Assessment mode cannot start from state activating"},
        {AssessmentStatus::deactivating, "Assessment mode cannot start from state deactivating"},
        {AssessmentStatus::interrupted, "Assessment mode cannot start from state interrupted"},
    };
    for (const auto& [state, text] : cases) {
        // Each refusal names its state in the text and carries the AssessmentModeError type.
        const auto error = AssessmentModeError::cannotStartFromState(state);
        EXPECT_EQ(error.localizedDescription(), text);
        EXPECT_EQ(error.typeName, "AssessmentModeError");
    }
    EXPECT_EQ(AssessmentModeError::endedBeforeActivation().localizedDescription(),
              "Assessment mode ended before it became active");
    // The ended-before-active error differs from every refusal, even when both share the same
    // type.
    EXPECT_NE(AssessmentModeError::endedBeforeActivation(), AssessmentModeError::cannotStartFromState(AssessmentStatus::active));
}

}  // namespace
