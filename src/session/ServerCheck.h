#pragma once

#include "bridge/JsonValue.h"
#include "platform/core/Async.h"
#include "platform/core/HttpClient.h"
#include "session/AssessmentManager.h"
#include "session/NetworkDiagnostics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The exam server check behind the page's "checkServerURL": points the trace pipeline
// at the server, sends it one bodiless POST and, when it answers 200 to 299, starts
// assessment mode. Every outcome is an answer object; failures carry the error and a
// snapshot of the network (NetworkDiagnostics). Checks are independent of each other.
namespace ServerCheck {

inline constexpr const char* spanName = "KioskBridge.CheckServerURL";
inline constexpr const char* telemetryPath = "/telemetry/v1/traces";
inline constexpr std::int64_t defaultTelemetryPort = 443;
inline constexpr std::chrono::seconds requestTimeout{60};

// What a check talks to. Each member left empty takes the process's own.
struct Services {
    // The process-wide default HTTP client (sharedSession).
    std::shared_ptr<platform::HttpClient> session;
    NetworkDiagnostics::Network network;
    // OpenTelemetryManager.shared's configureEndpoint.
    std::function<void(const std::string& host, std::int64_t port, const std::string& path)> configureEndpoint;
    std::chrono::milliseconds requestTimeout = ServerCheck::requestTimeout;
};

// The process-wide default client: redirects followed (the final answer counts),
// cookies kept in memory for the life of the process, the system's trust store.
// Made on first use, never released.
std::shared_ptr<platform::HttpClient> sharedSession();

// What the application's checks use; tests replace members (an empty member restores
// the process's own).
Services defaultServices();
void setDefaultServices(Services services);

// The error of an argument that is not a URL: domain "OmbrixCandidate", code 1.
platform::Error invalidRequestError();

// Runs one check for the page's argument text and answers once, on the main thread.
// Call on the main thread.
void check(AssessmentManager& assessment, const std::string& argument, platform::Completion<JsonValue> answer,
           Services services = defaultServices());

}  // namespace ServerCheck
