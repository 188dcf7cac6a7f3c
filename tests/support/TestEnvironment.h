#pragma once

#include "platform/core/ManualEventLoop.h"
#include "support/InMemorySpanProcessor.h"
#include "telemetry/tracing/TracerProvider.h"

#include <filesystem>
#include <memory>
#include <optional>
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

// A fresh directory under TMPDIR (or /tmp), named prefix-XXXXXX.
std::filesystem::path makeTemporaryDirectory(const std::string& prefix);

// Points TMPDIR at a fresh directory for the life of the object, then removes it with
// everything in it and restores TMPDIR. For death tests: their child runs the fixture
// again and dies before its clean-up, so whatever it makes must lie where the parent
// removes it (the child inherits the variable).
class ScopedTemporaryDirectoryVariable {
public:
    ScopedTemporaryDirectoryVariable();
    ~ScopedTemporaryDirectoryVariable();
    ScopedTemporaryDirectoryVariable(const ScopedTemporaryDirectoryVariable&) = delete;
    ScopedTemporaryDirectoryVariable& operator=(const ScopedTemporaryDirectoryVariable&) = delete;

private:
    std::filesystem::path directory_;
    std::optional<std::string> previous_;
};
