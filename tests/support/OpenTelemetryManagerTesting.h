#pragma once

#include "telemetry/OpenTelemetryManager.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

// What tests may do to the shared manager that the application never does: build
// pipelines on their own HTTP clients and settings, and read the endpoint of the live one.
class OpenTelemetryManagerTesting {
public:
    // Pipelines built from now on are made from these settings; {} puts the defaults back.
    static void setPipelineSettings(TracePipelineSettings settings) {
        auto& manager = OpenTelemetryManager::shared();
        std::lock_guard lock(manager.lock_);
        manager.pipelineSettings_ = std::move(settings);
    }

    static std::optional<std::string> currentEndpoint() {
        auto& manager = OpenTelemetryManager::shared();
        std::lock_guard lock(manager.lock_);
        return manager.currentEndpoint_;
    }
};
