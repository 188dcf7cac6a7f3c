// Supervision of the monitoring helper with real processes (small shell scripts staged
// as the bundle's helper), the start messages going to local sockets in memory.
#include "support/OpenTelemetryManagerTesting.h"
#include "session/MonitoringService.h"

#include "platform/core/InMemoryLocalSockets.h"
#include "platform/core/Log.h"
#include "session/AssessmentManager.h"
#include "session/MonitoringServiceLog.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"
#include "telemetry/OpenTelemetryManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using tracing::findAttribute;
using namespace std::chrono_literals;

// Looks up the attribute by key in the span's attribute list and returns null when it is absent;
// the three readers below turn that null into a fixed fallback.
const tracing::AttributeValue* attribute(const tracing::SpanData& span, const std::string& key) {
    return findAttribute(span.attributes, key);
}
// Gives "<absent>" when the key is missing or holds a non-string value, so comparing with an
// expected text fails with a readable value.
std::string text(const tracing::SpanData& span, const std::string& key) {
    auto* value = attribute(span, key);
    return value && value->isString() ? value->asString() : "<absent>";
}
// Gives -1 when the key is missing or holds no integer.
std::int64_t integer(const tracing::SpanData& span, const std::string& key) {
    auto* value = attribute(span, key);
    return value && value->isInt() ? value->asInt() : -1;
}
// A missing or non-boolean attribute reads as false, so EXPECT_FALSE on a flag cannot tell
// "absent" from "false". The clean-stop test checks that presence separately.
bool flag(const tracing::SpanData& span, const std::string& key) {
    auto* value = attribute(span, key);
    return value && value->isBool() && value->asBool();
}

// Helper scripts: what a helper does once started.
const std::string sleepsUntilSignalled = "#!/bin/sh\nwhile :; do sleep 0.05; done\n";
// Ends with status 3 at once, an ordinary exit whose code the restart test expects to see logged
// and recorded.
const std::string exitsAtOnce = "#!/bin/sh\nexit 3\n";
// The shell sends SIGSEGV to itself, so the service sees an uncaught signal; the crash test
// expects code 11, the signal's number on Linux.
const std::string crashes = "#!/bin/sh\nkill -SEGV $$\n";
// These two leave a file beside themselves once their trap is set.
const std::string exitsSevenOnSigterm = "#!/bin/sh\ntrap 'exit 7' TERM\n: > \"$0.ready\"\nwhile :; do sleep 0.05; done\n";
// Both trap scripts touch "<helper>.ready" only after the trap is set, and the stop tests wait for
// that file. A TERM sent before then would end the shell by default. Ignoring TERM here pushes the
// service onto its SIGKILL fallback.
const std::string ignoresSigterm = "#!/bin/sh\ntrap '' TERM\n: > \"$0.ready\"\nwhile :; do sleep 0.05; done\n";

// Members are built in declaration order and destroyed in reverse. The service goes first, before
// the log capture, the socket installation and the tracing scope.
class SupervisionTest : public testing::Test {
protected:
    TemporaryBundle bundle;
    ScopedTracing tracing;
    platform::InMemoryLocalSockets sockets;
    // Declared after the sockets it takes, so it is destroyed before them.
    platform::ScopedLocalSockets installedSockets{sockets};
    platform::LogCapture log;
    MonitoringService service;

    // Stops any helper a test left running so no real shell process outlives the test.
    void TearDown() override { service.stopLoaderProcess(); }

    std::filesystem::path helperPath() const { return bundle.root() / "Contents" / "Helpers" / "OmbrixLoader"; }

    // Writes the script to the bundle's helper path, then sets its mode. 0755 makes it runnable.
    // 0644 in the launch-failure test gives a helper that exists but cannot be run.
    void installHelper(const std::string& script, std::filesystem::perms permissions = std::filesystem::perms(0755)) {
        std::ofstream(helperPath()) << script;
        std::filesystem::permissions(helperPath(), permissions);
    }

    std::vector<tracing::SpanData> spans(const std::string& name) { return tracing.processor().spansNamed(name); }
    std::vector<tracing::SpanData> starts() { return spans("MonitoringService.StartLoaderProcess"); }
    std::vector<tracing::SpanData> exits() { return spans("MonitoringService.OnLoaderProcessExited"); }
    std::vector<tracing::SpanData> stops() { return spans("MonitoringService.StopLoaderProcess"); }
    std::vector<tracing::SpanData> writes() { return spans("MonitoringService.WriteMessage"); }
    // Counts only start spans that carry a pid. A start skipped as "stopped" carries none, as the
    // respawn-drop test shows with two start spans but one launch.
    std::size_t launches() {
        std::size_t count = 0;
        for (const auto& span : starts()) count += attribute(span, "loader.pid") != nullptr;
        return count;
    }
    // Each message goes over its own socket, so index 2 is the third message sent. Returns the
    // bytes after the first two, which the tests compare with the payload text. Returns empty when
    // the index is past the end or the socket received fewer than two bytes.
    std::string sentPayload(std::size_t index) {
        auto all = sockets.sockets();
        if (index >= all.size() || all[index].written.size() < 2) return {};
        return std::string(all[index].written.begin() + 2, all[index].written.end());
    }
};

// The first start launches the helper and records its path and pid. The second, while that process
// is held, is skipped with Ok status and leaves the same process object in place.
TEST_F(SupervisionTest, StartsTheHelperOnceAndSkipsWhileItIsHeld) {
    installHelper(sleepsUntilSignalled);
    service.startLoaderProcess();
    auto process = service.loaderProcess();
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->isRunning());
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].status, tracing::StatusCode::Ok);
    EXPECT_EQ(text(starts()[0], "loader.executable_path"), helperPath().string());
    EXPECT_EQ(integer(starts()[0], "loader.pid"), process->processIdentifier());
    EXPECT_TRUE(log.contains("OmbrixLoader spawned, PID=" + std::to_string(process->processIdentifier())));

    service.startLoaderProcess();
    ASSERT_EQ(starts().size(), 2u);
    EXPECT_EQ(text(starts()[1], "loader.skipped"), "alreadyRunning");
    EXPECT_EQ(starts()[1].status, tracing::StatusCode::Ok);
    EXPECT_TRUE(log.contains("loader already running, not spawning again"));
    EXPECT_EQ(service.loaderProcess(), process);
}

// No script is installed, so the helper path does not exist. The start ends with an error span, a
// log line naming the path, and no held process.
TEST_F(SupervisionTest, AMissingHelperIsReportedAndNothingRuns) {
    service.startLoaderProcess();
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(text(starts()[0], "loader.error"), "executableNotFound");
    EXPECT_EQ(starts()[0].status, tracing::StatusCode::Error);
    EXPECT_EQ(starts()[0].statusDescription, "Loader executable not found");
    EXPECT_TRUE(log.contains("OmbrixLoader not found at " + helperPath().string() +
                             " \u2014 has the binary been staged into the bundle?"));
    EXPECT_FALSE(service.loaderProcess());
}

// The file exists but has mode 0644, so the launch itself fails. The platform's error text becomes
// the span status, the error attribute and the log line.
TEST_F(SupervisionTest, AHelperThatCannotBeLaunchedIsReportedOnceAndNotRetried) {
    installHelper(sleepsUntilSignalled, std::filesystem::perms(0644));
    service.startLoaderProcess();
    ASSERT_EQ(starts().size(), 1u);
    const auto span = starts()[0];
    EXPECT_EQ(span.status, tracing::StatusCode::Error);
    EXPECT_EQ(span.statusDescription, "Permission denied");
    EXPECT_EQ(text(span, "loader.error"), "Permission denied");
    EXPECT_EQ(text(span, "loader.error_type"), "PlatformError");
    EXPECT_TRUE(log.contains("failed to spawn OmbrixLoader: Permission denied"));
    EXPECT_FALSE(service.loaderProcess());
    // Waiting past the two-second respawn delay shows a failed launch schedules nothing: still one
    // start span and no exit span.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_TRUE(exits().empty());
}

TEST_F(SupervisionTest, AHelperThatCrashesIsStartedAgainTwoSecondsAfterEachCrashAndGetsTheMessageAgain) {
    installHelper(crashes);
    // Credentials and parameters are set before any helper runs, so the first write happens at
    // once and every respawn has a complete message to resend.
    service.setCredentials("secret", "token");
    service.startSurveillance("https://exam.test", "exam-1", "student-1");
    ASSERT_TRUE(waitFor([&] { return writes().size() == 1; }));

    service.startLoaderProcess();
    // Three launches mean two crash-and-respawn cycles; writes two and three are the resends after
    // each respawn. The 15s limit covers two 2s delays with room to spare.
    ASSERT_TRUE(waitFor([&] { return launches() >= 3 && writes().size() >= 3; }, 15s));
    const auto exitSpans = exits();
    const auto startSpans = starts();
    ASSERT_GE(exitSpans.size(), 2u);
    // Only the first two exits are checked, because a third crash may already have landed before
    // the wait ended.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(flag(exitSpans[i], "loader.intentional"));
        EXPECT_TRUE(flag(exitSpans[i], "loader.restarting"));
        EXPECT_EQ(integer(exitSpans[i], "loader.exit_code"), 11);
        EXPECT_EQ(integer(exitSpans[i], "loader.exited_pid"), integer(startSpans[i], "loader.pid"));
        EXPECT_EQ(exitSpans[i].status, tracing::StatusCode::Error);
        EXPECT_EQ(exitSpans[i].statusDescription, "Loader exited unexpectedly");
        // The next start comes two seconds after the exit.
        const auto gap = std::chrono::nanoseconds(startSpans[i + 1].startUnixNanos - exitSpans[i].endUnixNanos);
        // The gap runs from the end of exit span i to the start of start span i+1. For example, an
        // exit ending at 10.000s and a start at 12.010s give 2010ms, inside [1950ms, 6s).
        EXPECT_GE(gap, 1950ms);
        EXPECT_LT(gap, 6s);
    }
    EXPECT_TRUE(log.contains("OmbrixLoader exited unexpectedly, status=11 reason=uncaughtSignal; respawning in 2s"));
    EXPECT_TRUE(log.contains("re-sending StartSurveillance after loader respawn"));
    // The third socket carries a resend after a respawn, and it still holds the exam id given
    // before the first start.
    EXPECT_THAT(sentPayload(2), testing::HasSubstr(R"("examUuid":"exam-1")"));
}

// An ordinary exit also counts as unexpected and is respawned; the log gives its status and the
// reason "exit".
TEST_F(SupervisionTest, AHelperThatExitsNormallyIsRestartedWithItsExitCodeLogged) {
    installHelper(exitsAtOnce);
    service.startLoaderProcess();
    ASSERT_TRUE(waitFor([&] { return launches() >= 2; }, 5s));
    EXPECT_EQ(integer(exits()[0], "loader.exit_code"), 3);
    EXPECT_TRUE(log.contains("OmbrixLoader exited unexpectedly, status=3 reason=exit; respawning in 2s"));
}

// Parameters are stored but no credentials are set. Each respawn still attempts StartSurveillance
// and records an error span with the parameters as attributes, but writes nothing.
TEST_F(SupervisionTest, ARespawnWithParametersButNoCredentialsRecordsTheMissingCredentials) {
    installHelper(exitsAtOnce);
    service.startSurveillance("https://exam.test", "exam-1", "student-1");
    ASSERT_EQ(spans("MonitoringService.StartSurveillance").size(), 1u);
    service.startLoaderProcess();
    // The second StartSurveillance span comes from the respawn, not from a call by the test.
    ASSERT_TRUE(waitFor([&] { return spans("MonitoringService.StartSurveillance").size() >= 2; }, 5s));
    const auto span = spans("MonitoringService.StartSurveillance")[1];
    EXPECT_EQ(span.status, tracing::StatusCode::Error);
    EXPECT_EQ(span.statusDescription, "credentialsNotReceived");
    EXPECT_EQ(text(span, "loader.error"), "credentialsNotReceived");
    EXPECT_EQ(text(span, "loader.base_url"), "https://exam.test");
    EXPECT_EQ(text(span, "loader.exam_uuid"), "exam-1");
    EXPECT_EQ(text(span, "loader.student_uuid"), "student-1");
    EXPECT_TRUE(writes().empty());
}

TEST_F(SupervisionTest, AHelperThatExitsOnSigtermStopsCleanlyWithItsCode) {
    installHelper(exitsSevenOnSigterm);
    service.startLoaderProcess();
    auto process = service.loaderProcess();
    ASSERT_TRUE(process);
    // Waits for the ready file so the SIGTERM reaches the trap, which exits with 7.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(helperPath().string() + ".ready"); }));
    // The stop returns only after the helper has exited, since the process is checked as not
    // running right after it.
    service.stopLoaderProcess();
    EXPECT_FALSE(process->isRunning());
    ASSERT_EQ(stops().size(), 1u);
    const auto stop = stops()[0];
    EXPECT_TRUE(flag(stop, "loader.stopping_process"));
    EXPECT_EQ(integer(stop, "loader.pid"), process->processIdentifier());
    EXPECT_FALSE(flag(stop, "loader.forced_sigkill"));
    // flag() reads a missing attribute as false, so this checks that a clean stop records
    // forced_sigkill explicitly as false.
    ASSERT_NE(attribute(stop, "loader.forced_sigkill"), nullptr);
    EXPECT_EQ(integer(stop, "loader.exit_code"), 7);
    EXPECT_TRUE(flag(stop, "loader.process_stopped"));
    EXPECT_EQ(stop.status, tracing::StatusCode::Ok);
    EXPECT_TRUE(log.contains("sent SIGTERM to OmbrixLoader, waiting for exit"));
    EXPECT_TRUE(log.contains("loader exited cleanly"));

    // The exit handler runs on its own after the stop returns, hence the wait. It marks the exit
    // intentional because a stop asked for it.
    ASSERT_TRUE(waitFor([&] { return exits().size() == 1; }));
    EXPECT_TRUE(flag(exits()[0], "loader.intentional"));
    EXPECT_EQ(exits()[0].status, tracing::StatusCode::Ok);
    EXPECT_TRUE(log.contains("OmbrixLoader exited as requested, status=7"));
    // Sleeping past the 2s respawn delay shows that an intentional exit schedules no new start.
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(starts().size(), 1u) << "no respawn after a stop";
}

TEST_F(SupervisionTest, AHelperThatIgnoresSigtermIsKilledAfterThreeSeconds) {
    installHelper(ignoresSigterm);
    service.startLoaderProcess();
    auto process = service.loaderProcess();
    ASSERT_TRUE(process);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(helperPath().string() + ".ready"); }));
    // The stop waits three seconds for SIGTERM, then sends SIGKILL. The bounds check that the stop
    // took at least the grace period and no more than 6s in all.
    const auto before = std::chrono::steady_clock::now();
    service.stopLoaderProcess();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(process->isRunning());
    // Status 9 with reason uncaughtSignal is SIGKILL's number, which shows the kill ended the
    // helper, not its trap.
    EXPECT_EQ(process->terminationReason(), platform::TerminationReason::uncaughtSignal);
    EXPECT_EQ(process->terminationStatus(), 9);
    ASSERT_EQ(stops().size(), 1u);
    EXPECT_TRUE(flag(stops()[0], "loader.forced_sigkill"));
    // A forced stop records no process_stopped attribute, unlike the clean stop.
    EXPECT_EQ(attribute(stops()[0], "loader.process_stopped"), nullptr);
    EXPECT_TRUE(log.contains("loader did not exit on SIGTERM; sent SIGKILL"));
    ASSERT_TRUE(waitFor([&] { return exits().size() == 1; }));
    EXPECT_TRUE(flag(exits()[0], "loader.intentional"));
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(SupervisionTest, AStopWithoutAProcessReturnsAtOnceAndDropsAScheduledRespawn) {
    // Nothing was ever started, so the stop returns at once and records only no_process_to_stop.
    service.stopLoaderProcess();
    ASSERT_EQ(stops().size(), 1u);
    EXPECT_TRUE(flag(stops()[0], "loader.no_process_to_stop"));

    installHelper(crashes);
    service.setCredentials("secret", "token");
    service.startSurveillance("https://exam.test", "exam-1", "student-1");
    service.startLoaderProcess();
    ASSERT_TRUE(waitFor([&] { return exits().size() == 1; }));
    // The helper has crashed and its respawn is due in two seconds: the stop finds no
    // process, clears the parameters, and the respawn does not happen.
    service.stopLoaderProcess();
    // The stop came while the crashed helper's respawn was pending. It found no process and
    // cleared the stored parameters.
    ASSERT_EQ(stops().size(), 2u);
    EXPECT_TRUE(flag(stops()[1], "loader.no_process_to_stop"));
    EXPECT_FALSE(service.surveillanceParams());
    // The pending respawn timer still fires and records a start span, but skips it as "stopped"
    // without launching.
    ASSERT_TRUE(waitFor([&] { return starts().size() == 2; }, 4s));
    EXPECT_EQ(text(starts()[1], "loader.skipped"), "stopped");
    EXPECT_EQ(launches(), 1u);
    EXPECT_FALSE(service.loaderProcess());
}

TEST_F(SupervisionTest, CredentialsAfterStartSurveillanceSendNothingUntilTheNextOne) {
    service.startSurveillance("https://exam.test/x", "exam-1", "student-1");
    // Without credentials the parameters are logged and kept, but nothing is sent.
    EXPECT_TRUE(log.contains("cannot send StartSurveillance to loader: credentials not yet received"));
    EXPECT_TRUE(log.contains("StartSurveillance: baseUrl=https://exam.test/x exam=exam-1 student=student-1"));
    // Credentials that arrive later do not send the stored parameters. The 200ms sleep gives an
    // asynchronous write time to appear before the test checks that none did.
    service.setCredentials("secret", "token");
    EXPECT_TRUE(log.contains("credentials received (secret decrypted: true)"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(sockets.sockets().empty());

    service.startSurveillance("https://exam.test/y", "exam-2", "student-2");
    ASSERT_TRUE(waitFor([&] { return writes().size() == 1; }));
    // The next StartSurveillance sends with the stored credentials. Its bytes must equal exactly
    // what startSurveillancePayload builds from the same five inputs.
    EXPECT_EQ(sentPayload(0), *MonitoringService::startSurveillancePayload("https://exam.test/y", "exam-2",
                                                                            "student-2", "secret", "token"));
}

TEST_F(SupervisionTest, CredentialsBeforeStartSurveillanceAreSentWithIt) {
    // A nullopt secret still counts as credentials received, logged with "decrypted: false". The
    // StartSurveillance that follows records its span but writes nothing.
    service.setCredentials(std::nullopt, "token");
    EXPECT_TRUE(log.contains("credentials received (secret decrypted: false)"));
    service.startSurveillance("u", "e", "s");
    EXPECT_EQ(spans("MonitoringService.StartSurveillance").size(), 1u) << "a missing secret sends nothing";

    service.setCredentials("secret", "token");
    service.startSurveillance("u", "e", "s");
    ASSERT_TRUE(waitFor([&] { return writes().size() == 1; }));
    // The secret's value in a payload is followed by a closing quote. The loop below therefore
    // catches a logged payload, while the "secret decrypted" log line passes.
    EXPECT_EQ(sentPayload(0), *MonitoringService::startSurveillancePayload("u", "e", "s", "secret", "token"));
    // Neither the secret nor the token is logged.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret\""), std::string::npos) << line;
}

TEST_F(SupervisionTest, TwoStartSurveillanceInARowSendTwoMessagesAndKeepTheSecond) {
    service.setCredentials("secret", "token");
    service.startSurveillance("u1", "e1", "s1");
    service.startSurveillance("u2", "e2", "s2");
    ASSERT_TRUE(waitFor([&] { return writes().size() == 2; }));
    std::vector<std::string> sent{sentPayload(0), sentPayload(1)};
    // Order is not asserted because the two writes may finish either way round. The stored
    // parameters, however, must be the second call's.
    EXPECT_THAT(sent, testing::UnorderedElementsAre(
                          *MonitoringService::startSurveillancePayload("u1", "e1", "s1", "secret", "token"),
                          *MonitoringService::startSurveillancePayload("u2", "e2", "s2", "secret", "token")));
    EXPECT_EQ(service.surveillanceParams(), (MonitoringService::SurveillanceParams{"u2", "e2", "s2"}));
}

// A process the test controls, for the rules that hinge on when an exit is handled.
class FakeProcess final : public platform::LaunchedProcess {
public:
    // Every process the fake launcher makes gets pid 500. Processes then differ only in identity,
    // which is what the identity test relies on.
    explicit FakeProcess(std::int64_t pid) : pid_(pid) {}
    std::int64_t processIdentifier() const override { return pid_; }
    // Reads the flag the tests clear to simulate an exit without calling the exit handler.
    bool isRunning() const override { return running; }
    int terminationStatus() const override { return 0; }
    platform::TerminationReason terminationReason() const override { return platform::TerminationReason::exit; }
    // terminate and kill only clear the flag and call no handler, so the test decides when the
    // service learns of an exit.
    void terminate() override { running = false; }
    void kill() override { running = false; }
    // Returns at once, so a stop of a fake process never blocks.
    void waitUntilExit() override {}
    std::atomic<bool> running{true};

private:
    std::int64_t pid_;
};

class FakeLauncher final : public platform::ProcessLauncher {
public:
    // Reports every path as present, so starts with this launcher never fail as
    // executableNotFound.
    bool fileExists(const std::filesystem::path&) const override { return true; }
    // Keeps each process and its exit handler in launch order. A test calls handler i with process
    // i to play that exit at a moment it chooses.
    platform::Result<std::shared_ptr<platform::LaunchedProcess>> launch(const std::filesystem::path&,
                                                                        platform::TerminationHandler onExit) override {
        auto process = std::make_shared<FakeProcess>(500);  // every process gets the same id
        processes.push_back(process);
        handlers.push_back(std::move(onExit));
        return std::shared_ptr<platform::LaunchedProcess>(process);
    }
    std::vector<std::shared_ptr<FakeProcess>> processes;
    std::vector<platform::TerminationHandler> handlers;
};

TEST_F(SupervisionTest, IdentityNotTheProcessIdDecidesWhetherAnExitWasRequested) {
    FakeLauncher launcher;
    platform::setProcessLauncher(&launcher);
    service.startLoaderProcess();
    ASSERT_EQ(launcher.processes.size(), 1u);

    // Exited, but its exit not handled yet: still held, so a start is skipped.
    launcher.processes[0]->running = false;
    // The first process is not running, but its exit has not been handled, so the service still
    // holds it and the start is skipped.
    service.startLoaderProcess();
    EXPECT_EQ(text(starts().back(), "loader.skipped"), "alreadyRunning");

    // A stop lets go of it; a new start holds a new process with the same id.
    service.stopLoaderProcess();
    // The stop let go of the first process, so this start launches a second one with the same pid
    // 500.
    service.startLoaderProcess();
    ASSERT_EQ(launcher.processes.size(), 2u);
    // The late exit of the first process carries the held process's pid, but it is a different
    // object. It counts as requested, and the second process stays held.
    launcher.handlers[0](launcher.processes[0]);
    EXPECT_TRUE(flag(exits().back(), "loader.intentional"));
    EXPECT_EQ(service.loaderProcess(), launcher.processes[1]);

    // The held process ends unrequested, so its exit is not intentional and the service drops it.
    launcher.processes[1]->running = false;
    launcher.handlers[1](launcher.processes[1]);
    EXPECT_FALSE(flag(exits().back(), "loader.intentional"));
    EXPECT_FALSE(service.loaderProcess());
    // Clears the global launcher so later tests launch real processes again.
    platform::setProcessLauncher(nullptr);
}

// The exit handler is called after its service has been destroyed, and it must record no exit
// span.
TEST_F(SupervisionTest, AnExitAfterTheServiceHasGoneDoesNothing) {
    FakeLauncher launcher;
    platform::setProcessLauncher(&launcher);
    {
        auto gone = std::make_unique<MonitoringService>();
        gone->startLoaderProcess();
    }
    launcher.handlers[0](launcher.processes[0]);
    EXPECT_TRUE(exits().empty());
    platform::setProcessLauncher(nullptr);
}

// The page's "StartSurveillance": endpoint, candidate ids and the start message.
// Once the application's exit has begun, an exit of the helper is part of it, whoever
// ended the helper and whether or not the clean-up's stop has come yet: neither logged as
// unexpected nor followed by a start; a respawn due from an earlier exit is dropped too.
TEST_F(SupervisionTest, OnceTheApplicationsExitHasBegunAnExitOfTheHelperIsNotUnexpectedAndNothingStartsIt) {
    // A real crashing helper gets its respawn scheduled; the application exit then begins inside
    // the two-second delay.
    installHelper(crashes);
    service.startLoaderProcess();
    ASSERT_TRUE(waitFor([&] { return exits().size() == 1; }));
    ASSERT_TRUE(flag(exits()[0], "loader.restarting"));
    // The respawn is due in two seconds; the exit begins first.
    service.applicationWillExit();
    // The pending respawn still fires but is recorded as a start skipped for applicationExiting,
    // and nothing new is launched.
    ASSERT_TRUE(waitFor([&] { return starts().size() == 2; }, 4s));
    EXPECT_EQ(text(starts()[1], "loader.skipped"), "applicationExiting");
    EXPECT_EQ(launches(), 1u);

    // The second half uses fake processes, so the helper's exit can be delivered after
    // applicationWillExit but before any stop.
    FakeLauncher launcher;
    platform::setProcessLauncher(&launcher);
    MonitoringService exiting;
    exiting.setCredentials("secret", "token");
    exiting.startSurveillance("https://exam.test", "exam-1", "student-1");
    exiting.startLoaderProcess();
    ASSERT_EQ(launcher.processes.size(), 1u);
    exiting.applicationWillExit();
    // The helper ends before the clean-up's stop, still held.
    launcher.processes[0]->running = false;
    // An exit handled during the application's exit is intentional, restarts nothing, has Ok
    // status, and is logged as requested. The held process is then released.
    launcher.handlers[0](launcher.processes[0]);
    EXPECT_TRUE(flag(exits().back(), "loader.intentional"));
    EXPECT_FALSE(flag(exits().back(), "loader.restarting"));
    EXPECT_EQ(exits().back().status, tracing::StatusCode::Ok);
    EXPECT_FALSE(log.contains("OmbrixLoader exited unexpectedly, status=0 reason=exit; respawning in 2s"));
    EXPECT_TRUE(log.contains("OmbrixLoader exited as requested, status=0"));
    EXPECT_FALSE(exiting.loaderProcess());
    // A start during the exit is skipped too, and waiting past the respawn delay launches nothing.
    exiting.startLoaderProcess();
    EXPECT_EQ(text(starts().back(), "loader.skipped"), "applicationExiting");
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(launcher.processes.size(), 1u) << "started again during the exit";
    // The exit was already handled, so the clean-up's stop finds no process.
    exiting.stopLoaderProcess();
    EXPECT_TRUE(flag(stops().back(), "loader.no_process_to_stop"));
    platform::setProcessLauncher(nullptr);
}

class StartSurveillanceHandlerTest : public testing::Test {
protected:
    TemporaryBundle bundle;
    // Work posted to the main thread runs only when the test calls runUntilIdle, so the state
    // before and after delivery can both be checked.
    ScopedManualLoop mainLoop;
    platform::InMemoryLocalSockets sockets;
    platform::ScopedLocalSockets installedSockets{sockets};
    platform::LogCapture log;
    AssessmentManager assessment;
    MonitoringService service;

    void SetUp() override {
        service.setAssessment(&assessment);
        TracePipelineSettings settings;
        // Each HTTP client the telemetry pipeline builds fails every request at once, so nothing
        // goes over the network.
        settings.makeHttpClient = [](const platform::HttpClientOptions&) { return std::shared_ptr<platform::HttpClient>(std::make_shared<NoServer>()); };
        OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    }
    void TearDown() override {
        // Shuts telemetry down and clears the settings and global provider, so the next test
        // starts with no endpoint set.
        OpenTelemetryManager::shared().shutdown();
        OpenTelemetryManagerTesting::setPipelineSettings({});
        tracing::setGlobalTracerProvider(nullptr);
    }

    void handle(const KioskBridge::Values& values) {
        MonitoringService::handleStartSurveillance(service.weakReference(), values);
    }

    struct NoServer final : platform::HttpClient {
        void send(platform::HttpRequest, platform::CancellationToken,
                  platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
            // Completes at once with an error and never produces a response.
            completion(platform::Error("NSURLErrorDomain", -1004, "no server in this test"));
        }
    };
};

TEST_F(StartSurveillanceHandlerTest, PointsTelemetryAtTheExamServerAndPassesTheIdsOnLater) {
    handle({std::string("https://exam.test:8443/start"), std::string("exam-1"), std::string("student-1")});
    EXPECT_EQ(OpenTelemetryManagerTesting::currentEndpoint(), "https://exam.test:8443/telemetry/v1/traces");
    EXPECT_EQ(service.surveillanceParams(),
              (MonitoringService::SurveillanceParams{"https://exam.test:8443/start", "exam-1", "student-1"}));
    // The candidate ids reach assessment mode on the main thread, after the handler.
    EXPECT_FALSE(assessment.examUuid());
    // The ids reach the assessment only once the main loop runs.
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(assessment.examUuid(), "exam-1");
    EXPECT_EQ(assessment.studentUuid(), "student-1");

    handle({std::string("http://other.test/"), std::string("exam-2"), std::string("student-2")});
    EXPECT_EQ(OpenTelemetryManagerTesting::currentEndpoint(), "https://other.test:443/telemetry/v1/traces");
}

TEST_F(StartSurveillanceHandlerTest, ABaseUrlWithoutAHostLeavesTelemetryAloneAndIsStillStoredAndSent) {
    service.setCredentials("secret", "token");
    // Values with no host leave telemetry without an endpoint, but each is still stored as the
    // base URL and sent.
    for (const std::string baseUrl : {"not a url", "mailto:someone", ""}) {
        handle({baseUrl, std::string("exam"), std::string("student")});
        EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint()) << baseUrl;
        EXPECT_EQ(service.surveillanceParams()->baseUrl, baseUrl);
    }
    // Counts closed sockets that received data; three means one message for each of the three
    // values.
    ASSERT_TRUE(waitFor([&] {
        std::size_t sent = 0;
        for (const auto& socket : sockets.sockets()) sent += socket.closed && !socket.written.empty();
        return sent == 3;
    }));
}

TEST_F(StartSurveillanceHandlerTest, DoesNothingWhenTheServiceHasGoneOrAnArgumentIsNotText) {
    // A number in place of the exam id, and then a call with only two values, are both ignored.
    handle({std::string("https://exam.test"), 1.0, std::string("student")});
    handle({std::string("https://exam.test"), std::string("exam")});
    // Default-constructed, then assigned from a service that is destroyed at once, so the
    // reference points at nothing.
    MonitoringService::WeakReference gone;
    {
        MonitoringService other;
        gone = other.weakReference();
    }
    MonitoringService::handleStartSurveillance(gone, {std::string("https://exam.test"), std::string("e"), std::string("s")});
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(service.surveillanceParams());
    EXPECT_FALSE(OpenTelemetryManagerTesting::currentEndpoint());
    EXPECT_FALSE(assessment.examUuid());
    // Not even a log line is produced for the rejected calls.
    EXPECT_TRUE(log.records().empty());
}

TEST_F(StartSurveillanceHandlerTest, TheIdsAreNotPassedOnOnceTheServiceHasGone) {
    {
        MonitoringService other;
        other.setAssessment(&assessment);
        // The handler runs while the service is alive, but the service is gone before the main
        // loop delivers the ids, so they never reach the assessment.
        MonitoringService::handleStartSurveillance(other.weakReference(),
                                                   {std::string("u"), std::string("e"), std::string("s")});
    }
    mainLoop.loop().runUntilIdle();
    EXPECT_FALSE(assessment.examUuid());
}

// The thread that waits for a helper reports its exit in the service's log, and the
// process may be exiting just then, without waiting for that thread: the log outlives it.
// (ThreadSanitizer sees a log destroyed at the exit under such a thread.)
TEST(MonitoringLogTest, AThreadStillLoggingWhileTheProcessExitsFindsTheLogAlive) {
    // The threadsafe style runs the statement in a freshly started child, away from this process's
    // other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto threads = [] {
        std::size_t count = 0;
        // Each entry under /proc/self/task is one thread of this process.
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
        return count;
    };
    // gtest requires exit code 0 and matches the pattern against the child's stderr, so the
    // detached thread's message must appear there before the exit.
    EXPECT_EXIT(
        {
            {
                TemporaryBundle bundle;
                monitoringLog().log("made on the main thread");
                std::thread([] {}).join();  // the runtime's own threads come with the first thread
                const auto before = threads();
                std::thread([] { monitoringLog().log("a helper exited"); }).detach();
                // Waits, as the exit does, without synchronising with the thread.
                waitFor([&] { return threads() <= before; });
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "a helper exited");
}

}  // namespace
