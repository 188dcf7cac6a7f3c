#pragma once

#include "platform/core/ManualEventLoop.h"
#include "support/InMemorySpanProcessor.h"
#include "telemetry/tracing/TracerProvider.h"

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// Installs a manual main loop for the life of the object.
class ScopedManualLoop {
public:
    ScopedManualLoop();
    ~ScopedManualLoop();
    platform::ManualEventLoop& loop() { return loop_; }

private:
    platform::ManualEventLoop loop_;
};

// Registers a recording provider process-wide so that every span ends in memory.
class ScopedTracing {
public:
    ScopedTracing();
    ~ScopedTracing();
    InMemorySpanProcessor& processor() { return *processor_; }

private:
    std::shared_ptr<InMemorySpanProcessor> processor_;
};

// A bundle in a fresh temporary directory, installed as the main bundle, with the user
// defaults pointed at a file inside it. Removed afterwards.
class TemporaryBundle {
public:
    explicit TemporaryBundle(const nlohmann::json& info = defaultInfo());
    ~TemporaryBundle();
    static nlohmann::json defaultInfo();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path defaultsFile() const { return root_ / "UserDefaults.json"; }
    void addResource(const std::string& fileName, const std::string& contents);

private:
    std::filesystem::path root_;
};

std::filesystem::path makeTemporaryDirectory(const std::string& prefix);
