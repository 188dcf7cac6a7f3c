#pragma once

#include "bridge/KioskBridge.h"
#include "platform/core/Processes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class AssessmentManager;

// Supervisor of the monitoring helper executable (Contents/Helpers/OmbrixLoader of the
// bundle): starts it at launch, starts it again two seconds after every exit it did not
// ask for while the application is not exiting, stops it in the clean-up, and hands it
// the exam credentials with the surveillance parameters in a start message over its
// local socket.
//
// The delegate owns the one service. Its state lives in a shared object so that the
// page handler, the respawn and the exit handlers, which hold the service only weakly,
// never touch a service that has gone.
class MonitoringService {
public:
    static constexpr const char* socketPath = "/tmp/OmbrixMonitoring.sock";
    static constexpr std::size_t maximumPayloadSize = 65535;

    struct SurveillanceParams {
        std::string baseUrl;
        std::string examUuid;
        std::string studentUuid;
        bool operator==(const SurveillanceParams&) const = default;
    };

    struct State;
    using WeakReference = std::weak_ptr<State>;

    MonitoringService();
    ~MonitoringService();
    MonitoringService(const MonitoringService&) = delete;
    MonitoringService& operator=(const MonitoringService&) = delete;

    // The assessment manager, held weakly (it belongs to the delegate); main thread only.
    void setAssessment(AssessmentManager* assessment);
    AssessmentManager* assessment() const;

    // Stores the credentials, replacing earlier ones; sends nothing.
    void setCredentials(std::optional<std::string> sessionSecret, std::optional<std::string> token);
    // Starts the helper unless one is held; returns without waiting for it.
    void startLoaderProcess();
    void onLoaderProcessExited(const std::shared_ptr<platform::LaunchedProcess>& process);
    void resendStartSurveillance();
    // SIGTERM, up to 3 s, then SIGKILL; returns once the helper has exited. No respawn
    // follows, and a respawn already scheduled is dropped.
    void stopLoaderProcess();
    // The application's exit has begun: from now on an exit of the helper is not
    // unexpected (it is not logged as such and not followed by a start), and nothing
    // starts the helper again. For good; any thread.
    void applicationWillExit();
    void startSurveillance(const std::string& baseUrl, const std::string& examUuid, const std::string& studentUuid);

    WeakReference weakReference() const { return state_; }
    // The "StartSurveillance" handler ("sss": base URL, exam id, student id).
    static void handleStartSurveillance(const WeakReference& service, const KioskBridge::Values& arguments);

    // Connects to the helper's socket (retrying for 20 s while it is refused or missing,
    // or while no socket can be made for lack of descriptors) and writes one framed start
    // message. Returns once the first attempt is made: each attempt has a socket of its
    // own, closed when it fails, the retries are timers and the writes wait for the
    // socket, so a message waiting for the helper holds no thread and no descriptor and
    // any number of them may wait. done, when given, is called once the message has been
    // sent or given up, on whichever thread took the last step.
    static void writeStartSurveillanceMessage(const std::string& baseUrl, const std::string& examUuid,
                                              const std::string& studentUuid, const std::string& sessionSecret,
                                              const std::string& token, std::function<void()> done = {});
    // The compact JSON object with sorted keys and every "/" escaped; nothing when a
    // text is not valid UTF-8.
    static std::optional<std::string> startSurveillancePayload(const std::string& baseUrl, const std::string& examUuid,
                                                               const std::string& studentUuid,
                                                               const std::string& sessionSecret,
                                                               const std::string& token);

    std::shared_ptr<platform::LaunchedProcess> loaderProcess() const;
    std::optional<SurveillanceParams> surveillanceParams() const;

private:
    std::shared_ptr<State> state_;
};
