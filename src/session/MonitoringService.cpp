/*
 * Supervises the loader helper process and passes surveillance start requests on to it. The public
 * methods forward to one shared State, which keeps the credentials, the loader handle and the last
 * surveillance parameters under a single mutex. Exit callbacks and delayed respawn tasks hold the
 * State only weakly, so they do nothing once the service has gone. If the loader exits
 * unexpectedly, a respawn follows two seconds later and StartSurveillance is resent with the
 * stored parameters. A stop, or the start of the application's exit, cancels that path.
 */
#include "session/MonitoringService.h"

#include "platform/core/Bundle.h"
#include "platform/core/DelayedWork.h"
#include "platform/core/EventLoop.h"
#include "platform/core/LocalSockets.h"
#include "platform/core/Url.h"
#include "platform/core/WorkerPool.h"
#include "session/AssessmentManager.h"
#include "session/MonitoringServiceLog.h"
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The respawn delay that follows an unexpected exit; the error log line states it as 2s.
constexpr std::chrono::milliseconds respawnDelay{2000};
// After the termination request the stop polls every stopPollInterval until this period ends,
// which is about 60 checks of 50 ms, before it kills the loader.
constexpr std::chrono::milliseconds stopGracePeriod{3000};
constexpr std::chrono::milliseconds stopPollInterval{50};

// Only an uncaught signal gets its own word; every other termination reason is logged as exit.
const char* reasonWord(platform::TerminationReason reason) {
    return reason == platform::TerminationReason::uncaughtSignal ? "uncaughtSignal" : "exit";
}

}  // namespace

// Lives in a shared_ptr made by the constructor, so weak_from_this can give exit callbacks and
// respawn tasks a reference that does not keep it alive.
struct MonitoringService::State : std::enable_shared_from_this<MonitoringService::State> {
    // Main thread only: set by the application structure, cleared when the service goes.
    AssessmentManager* assessment = nullptr;

    std::mutex stateLock;  // guards the fields below
    std::optional<std::string> sessionSecret;
    std::optional<std::string> token;
    std::shared_ptr<platform::LaunchedProcess> loaderProcess;
    std::optional<SurveillanceParams> surveillanceParams;
    // Counts the stops; a respawn scheduled before the latest stop is dropped.
    std::uint64_t stopCount = 0;
    // Set once the application's exit has begun; never cleared.
    bool applicationExiting = false;

    // Both values are replaced together, so a nullopt clears an earlier one. The log tells only
    // whether a secret is present, never the secret or the token.
    void setCredentials(std::optional<std::string> secret, std::optional<std::string> newToken) {
        const bool decrypted = secret.has_value();
        {
            std::lock_guard lock(stateLock);
            sessionSecret = std::move(secret);
            token = std::move(newToken);
        }
        monitoringLog().log(std::string("credentials received (secret decrypted: ") + (decrypted ? "true" : "false") +
                            ")");
    }

    // Returns false when the start was a respawn dropped by a stop since it was scheduled.
    bool startLoaderProcess(std::optional<std::uint64_t> respawnOfStopCount = std::nullopt) {
        auto span = startSpan("MonitoringService.StartLoaderProcess");
        // Stays true when a loader is already running or the launch fails. Only an exiting
        // application or a dropped respawn returns false, and only a false result stops the caller
        // from resending StartSurveillance.
        bool started = true;
        {
            std::lock_guard lock(stateLock);
            if (applicationExiting) {
                monitoringLog().log("application is exiting; loader not started");
                span->setAttribute("loader.skipped", "applicationExiting");
                started = false;
            } else if (respawnOfStopCount && *respawnOfStopCount != stopCount) {
                monitoringLog().log("loader was stopped; scheduled respawn dropped");
                span->setAttribute("loader.skipped", "stopped");
                started = false;
            } else if (loaderProcess) {
                monitoringLog().log("loader already running, not spawning again");
                span->setAttribute("loader.skipped", "alreadyRunning");
            } else {
                // Launching under the lock keeps two concurrent starts from both spawning a
                // loader.
                launch(span);
            }
        }
        endSpan(span);
        return started;
    }

    // Called with stateLock held.
    void launch(const tracing::SpanPtr& span) {
        // The executable path is fixed inside the bundle, under Contents/Helpers.
        const auto path = platform::Bundle::main()->root() / "Contents" / "Helpers" / "OmbrixLoader";
        span->setAttribute("loader.executable_path", path.string());
        auto& launcher = platform::processLauncher();
        // A missing executable is only logged and marked on the span; loaderProcess stays empty,
        // so the next start tries again.
        if (!launcher.fileExists(path)) {
            monitoringLog().error("OmbrixLoader not found at " + path.string() +
                                  " \u2014 has the binary been staged into the bundle?");
            span->setAttribute("loader.error", "executableNotFound");
            span->setStatus(tracing::StatusCode::Error, "Loader executable not found");
            return;
        }
        // The callback holds the State weakly, so a loader that outlives the service does not keep
        // the State alive or call into it.
        auto launched = launcher.launch(path, [weak = weak_from_this()](const auto& process) {
            if (auto self = weak.lock()) self->onLoaderProcessExited(process);
        });
        if (!launched) {
            monitoringLog().error("failed to spawn OmbrixLoader: " + launched.error().localizedDescription());
            recordError(span, launched.error(), "loader");
            return;
        }
        // Stored only after a successful launch; this handle's identity is what the exit handler
        // compares against.
        loaderProcess = launched.value();
        span->setAttribute("loader.pid", static_cast<std::int64_t>(loaderProcess->processIdentifier()));
        monitoringLog().log("OmbrixLoader spawned, PID=" + std::to_string(loaderProcess->processIdentifier()));
    }

    void onLoaderProcessExited(const std::shared_ptr<platform::LaunchedProcess>& process) {
        auto span = startSpan("MonitoringService.OnLoaderProcessExited");
        bool unexpected = false;
        // Read under the same lock as the identity check, so the respawn is compared with the stop
        // count as it stood at this exit.
        std::uint64_t stopsSoFar = 0;
        {
            std::lock_guard lock(stateLock);
            // Identity, not the process id: only the process still held counts as unexpected,
            // and only while the application is not exiting: once its exit has begun, an exit
            // seen before the clean-up's stop is part of that exit.
            if (process && loaderProcess.get() == process.get()) {
                loaderProcess.reset();
                unexpected = !applicationExiting;
            }
            stopsSoFar = stopCount;
        }
        // A null process reports status 0 and pid 0, and it never counts as unexpected.
        const int status = process ? process->terminationStatus() : 0;
        span->setAttribute("loader.exited_pid", process ? process->processIdentifier() : std::int64_t{0});
        span->setAttribute("loader.exit_code", status);
        span->setAttribute("loader.intentional", !unexpected);
        if (unexpected) {
            span->setAttribute("loader.restarting", true);
            monitoringLog().error("OmbrixLoader exited unexpectedly, status=" + std::to_string(status) +
                                  " reason=" + reasonWord(process->terminationReason()) + "; respawning in 2s");
            span->setStatus(tracing::StatusCode::Error, "Loader exited unexpectedly");
            // The respawn runs on the worker pool after the delay. It resends surveillance only
            // when startLoaderProcess returns true.
            platform::runOnPoolAfter(respawnDelay, [weak = weak_from_this(), stopsSoFar] {
                auto self = weak.lock();
                if (!self) return;
                if (self->startLoaderProcess(stopsSoFar)) self->resendStartSurveillance();
            });
        } else {
            monitoringLog().log("OmbrixLoader exited as requested, status=" + std::to_string(status));
        }
        endSpan(span);
    }

    // After this no loader is started, and any exit of the held loader counts as intended.
    void applicationWillExit() {
        std::lock_guard lock(stateLock);
        applicationExiting = true;
    }

    // Reuses the parameters from the last startSurveillance. A stop clears them, so after a stop
    // nothing is resent.
    void resendStartSurveillance() {
        std::optional<SurveillanceParams> params;
        {
            std::lock_guard lock(stateLock);
            params = surveillanceParams;
        }
        if (!params) return;
        monitoringLog().log("re-sending StartSurveillance after loader respawn");
        startSurveillance(params->baseUrl, params->examUuid, params->studentUuid);
    }

    void stopLoaderProcess() {
        auto span = startSpan("MonitoringService.StopLoaderProcess");
        std::shared_ptr<platform::LaunchedProcess> process;
        {
            std::lock_guard lock(stateLock);
            // Taking the handle, clearing the parameters and counting the stop happen in one
            // locked step. The exit handler then finds no held process and treats the exit as
            // intended, and a pending respawn sees a changed count.
            process = std::move(loaderProcess);
            loaderProcess.reset();
            surveillanceParams.reset();
            ++stopCount;
        }
        // The lock is released before the signal, so the exit handler it causes never waits on the stop.
        if (!process || !process->isRunning()) {
            span->setAttribute("loader.no_process_to_stop", true);
            endSpan(span);
            return;
        }
        span->setAttribute("loader.stopping_process", true);
        span->setAttribute("loader.pid", process->processIdentifier());
        // The process is asked to terminate first; the loop below blocks this thread for up to the
        // grace period.
        process->terminate();
        monitoringLog().log("sent SIGTERM to OmbrixLoader, waiting for exit");
        const auto deadline = std::chrono::steady_clock::now() + stopGracePeriod;
        while (process->isRunning()) {
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(stopPollInterval);
        }
        if (process->isRunning()) {
            // Once killed, waitUntilExit blocks until the process is gone; no exit code is
            // recorded on this path.
            process->kill();
            process->waitUntilExit();
            span->setAttribute("loader.forced_sigkill", true);
            monitoringLog().log("loader did not exit on SIGTERM; sent SIGKILL");
        } else {
            span->setAttribute("loader.forced_sigkill", false);
            span->setAttribute("loader.exit_code", process->terminationStatus());
            span->setAttribute("loader.process_stopped", true);
            monitoringLog().log("loader exited cleanly");
        }
        endSpan(span);
    }

    void startSurveillance(const std::string& baseUrl, const std::string& examUuid, const std::string& studentUuid) {
        monitoringLog().log("StartSurveillance: baseUrl=" + baseUrl + " exam=" + examUuid + " student=" + studentUuid);
        {
            std::lock_guard lock(stateLock);
            // The parameters are stored before the credential check, so a later respawn can resend
            // them even when this send fails.
            surveillanceParams = SurveillanceParams{baseUrl, examUuid, studentUuid};
        }
        std::optional<std::string> secret;
        std::optional<std::string> currentToken;
        {
            std::lock_guard lock(stateLock);
            secret = sessionSecret;
            currentToken = token;
        }
        // Both a secret and a token are needed. With either missing, the attempt is logged and
        // traced as an error and nothing is queued for later.
        if (secret && currentToken) {
            // No step of the write blocks, so it takes no pool thread: it starts on the
            // sockets' event thread and waits there on timers and on its socket.
            platform::localSockets().runAfter(
                std::chrono::steady_clock::duration::zero(),
                [baseUrl, examUuid, studentUuid, secret = *secret, currentToken = *currentToken] {
                    // Runs on the sockets' event thread with copies of every value, so the
                    // caller's strings need not outlive this call.
                    MonitoringService::writeStartSurveillanceMessage(baseUrl, examUuid, studentUuid, secret,
                                                                     currentToken);
                });
            return;
        }
        monitoringLog().error("cannot send StartSurveillance to loader: credentials not yet received");
        auto span = startSpan("MonitoringService.StartSurveillance", {{"loader.base_url", baseUrl},
                                                                      {"loader.exam_uuid", examUuid},
                                                                      {"loader.student_uuid", studentUuid}});
        span->setStatus(tracing::StatusCode::Error, "credentialsNotReceived");
        span->setAttribute("loader.error", "credentialsNotReceived");
        endSpan(span);
    }
};

MonitoringService::MonitoringService() : state_(std::make_shared<State>()) {}

MonitoringService::~MonitoringService() {
    // Work still queued for the main thread may hold the state; the manager may be gone by then.
    state_->assessment = nullptr;
}

// Main thread only, like the field it sets.
void MonitoringService::setAssessment(AssessmentManager* assessment) { state_->assessment = assessment; }

AssessmentManager* MonitoringService::assessment() const { return state_->assessment; }

void MonitoringService::setCredentials(std::optional<std::string> sessionSecret, std::optional<std::string> token) {
    state_->setCredentials(std::move(sessionSecret), std::move(token));
}

void MonitoringService::startLoaderProcess() { state_->startLoaderProcess(); }

void MonitoringService::onLoaderProcessExited(const std::shared_ptr<platform::LaunchedProcess>& process) {
    state_->onLoaderProcessExited(process);
}

void MonitoringService::resendStartSurveillance() { state_->resendStartSurveillance(); }

void MonitoringService::stopLoaderProcess() { state_->stopLoaderProcess(); }

void MonitoringService::applicationWillExit() { state_->applicationWillExit(); }

void MonitoringService::startSurveillance(const std::string& baseUrl, const std::string& examUuid,
                                          const std::string& studentUuid) {
    state_->startSurveillance(baseUrl, examUuid, studentUuid);
}

// Returns a copy of the handle taken under the lock; it is empty when no loader is held.
std::shared_ptr<platform::LaunchedProcess> MonitoringService::loaderProcess() const {
    std::lock_guard lock(state_->stateLock);
    return state_->loaderProcess;
}

std::optional<MonitoringService::SurveillanceParams> MonitoringService::surveillanceParams() const {
    std::lock_guard lock(state_->stateLock);
    return state_->surveillanceParams;
}

// Called from the bridge with a weak reference. It does nothing if the service is gone, if there
// are not exactly three arguments, or if any argument is not a string.
void MonitoringService::handleStartSurveillance(const WeakReference& service, const KioskBridge::Values& arguments) {
    auto state = service.lock();
    if (!state || arguments.size() != 3) return;
    const auto* baseUrl = std::get_if<std::string>(&arguments[0]);
    const auto* examUuid = std::get_if<std::string>(&arguments[1]);
    const auto* studentUuid = std::get_if<std::string>(&arguments[2]);
    if (!baseUrl || !examUuid || !studentUuid) return;

    // The telemetry endpoint follows the exam server; a URL without a host leaves it as it is.
    if (auto url = platform::Url::parse(*baseUrl); url && url->host() && !url->host()->empty()) {
        // The port defaults to 443 when the URL has none. A base URL with host h and port 8443
        // sends telemetry to h:8443.
        OpenTelemetryManager::shared().configureEndpoint(*url->host(), url->port().value_or(443),
                                                         "/telemetry/v1/traces");
    }
    // The candidate update goes to the main thread, where the assessment pointer may be used. It
    // is checked there because the destructor may have cleared it by then.
    platform::dispatchMain([state, exam = *examUuid, student = *studentUuid] {
        if (state->assessment) state->assessment->updateCandidate(exam, student);
    });
    // Runs at once on the calling thread, without waiting for the queued candidate update.
    state->startSurveillance(*baseUrl, *examUuid, *studentUuid);
}
