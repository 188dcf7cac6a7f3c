#pragma once

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"

#include <optional>
#include <string>

class AssessmentManager;

// Supervisor of the monitoring helper executable. This build has no helper yet: it
// starts and stops nothing.
class MonitoringService {
public:
    // The assessment manager, held weakly (it belongs to the delegate).
    void setAssessment(AssessmentManager* assessment) { assessment_ = assessment; }
    AssessmentManager* assessment() const { return assessment_; }

    // Stores the session credentials, replacing earlier ones; sends nothing by itself.
    void setCredentials(std::optional<std::string> sessionSecret, std::optional<std::string> token) {
        const bool decrypted = sessionSecret.has_value();
        sessionSecret_ = std::move(sessionSecret);
        token_ = std::move(token);
        static const platform::Logger logger(platform::Bundle::main()->bundleIdentifier(), "MonitoringService");
        logger.log(std::string("credentials received (secret decrypted: ") + (decrypted ? "true" : "false") + ")");
    }

    void startLoaderProcess() {}
    void stopLoaderProcess() {}

private:
    AssessmentManager* assessment_ = nullptr;
    std::optional<std::string> sessionSecret_;
    std::optional<std::string> token_;
};
