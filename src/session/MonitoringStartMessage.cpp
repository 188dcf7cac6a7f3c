#include "bridge/JsonValue.h"
#include "platform/core/Bundle.h"
#include "platform/core/LocalSockets.h"
#include "platform/core/Utf8.h"
#include "session/MonitoringService.h"
#include "session/MonitoringServiceLog.h"
#include "telemetry/SpanHelpers.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

constexpr std::chrono::seconds connectDeadline{20};
constexpr std::chrono::seconds connectRetryInterval{1};

std::string errorText(int error) { return std::generic_category().message(error); }

// Writes all bytes: a partial write goes on with the rest, EINTR writes again; any other
// failure, or a write that takes nothing, fails with its errno (0 for the latter).
std::optional<int> writeAll(platform::LocalStreamSocket& socket, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t result = socket.write(data + done, size - done);
        if (result > 0) {
            done += static_cast<std::size_t>(result);
        } else if (result < 0 && -result == EINTR) {
            continue;
        } else {
            return result < 0 ? static_cast<int>(-result) : 0;
        }
    }
    return std::nullopt;
}

std::string writeErrorText(int error) { return error == 0 ? std::string("write() wrote nothing") : errorText(error); }

void fail(tracing::Span& span, const std::string& logLine, const std::string& errorAttribute,
          const std::string& status) {
    monitoringLog().error(logLine);
    span.setAttribute("loader.error", errorAttribute);
    span.setStatus(tracing::StatusCode::Error, status);
}

void writeMessage(tracing::Span& span, const std::string& baseUrl, const std::string& examUuid,
                  const std::string& studentUuid, const std::string& sessionSecret, const std::string& token) {
    const auto payload =
        MonitoringService::startSurveillancePayload(baseUrl, examUuid, studentUuid, sessionSecret, token);
    if (!payload) {
        fail(span, "failed to serialize StartSurveillance message", "serializationFailed",
             "Failed to serialize StartSurveillance message");
        return;
    }

    auto& sockets = platform::localSockets();
    int error = 0;
    auto socket = sockets.makeStreamSocket(error);
    if (!socket) {
        fail(span, "socket() failed: " + errorText(error), errorText(error), "socket() failed");
        return;
    }

    const std::string path = MonitoringService::socketPath;
    if (path.size() + 1 > sockets.pathCapacity()) {
        fail(span, "socket path too long: " + path, "socketPathTooLong", "Socket path too long");
        socket->close();
        return;
    }

    // The helper may still be starting: a refused or missing socket is tried again once
    // a second for 20 seconds; any other failure ends the attempt.
    const auto deadline = sockets.now() + connectDeadline;
    int retries = 0;
    int failure = socket->connect(path);
    while (failure != 0) {
        if (failure != ECONNREFUSED && failure != ENOENT) break;
        ++retries;
        sockets.sleepFor(connectRetryInterval);
        if (sockets.now() >= deadline) break;
        failure = socket->connect(path);
    }
    span.setAttribute("loader.ipc.connect_retries", retries);
    if (failure != 0) {
        fail(span, "connect() to loader socket failed after retry: " + errorText(failure), errorText(failure),
             "connect() to loader socket failed");
        socket->close();
        return;
    }

    // The path lies in world-writable /tmp: whoever bound it first gets the message. Only
    // a listener running as this user (or as root) may receive the secret and the token.
    platform::SocketPeerCredentials peer;
    if (const int peerError = socket->peerCredentials(peer); peerError != 0) {
        fail(span, "cannot read the loader socket's peer credentials: " + errorText(peerError), "peerUnverified",
             "connect() to loader socket failed");
        socket->close();
        return;
    }
    if (peer.userId != sockets.effectiveUserId() && peer.userId != 0) {
        fail(span,
             "loader socket is held by another user (uid " + std::to_string(peer.userId) +
                 "); StartSurveillance not sent",
             "peerNotTrusted", "connect() to loader socket failed");
        socket->close();
        return;
    }

    if (payload->size() > MonitoringService::maximumPayloadSize) {
        fail(span,
             "StartSurveillance payload too large: " + std::to_string(payload->size()) + " bytes (at most 65535)",
             "payloadTooLarge", "StartSurveillance payload too large");
        socket->close();
        return;
    }

    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(payload->size() >> 8),
                                    static_cast<std::uint8_t>(payload->size() & 0xFF)};
    if (auto writeError = writeAll(*socket, prefix, sizeof prefix)) {
        fail(span, "failed to write length prefix: " + writeErrorText(*writeError), writeErrorText(*writeError),
             "Failed to write length prefix");
        socket->close();
        return;
    }
    if (auto writeError =
            writeAll(*socket, reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size())) {
        fail(span, "failed to write StartSurveillance payload: " + writeErrorText(*writeError),
             writeErrorText(*writeError), "Failed to write StartSurveillance payload");
        socket->close();
        return;
    }
    span.setAttribute("loader.message_size", payload->size());
    span.setAttribute("loader.success", true);
    monitoringLog().log("sent StartSurveillance to loader (" + std::to_string(payload->size()) + " bytes)");
    socket->close();
}

}  // namespace

const platform::Logger& monitoringLog() {
    // Never destroyed: see Log.h.
    static const auto* logger = new platform::Logger(platform::Bundle::main()->bundleIdentifier(), "MonitoringService");
    return *logger;
}

std::optional<std::string> MonitoringService::startSurveillancePayload(const std::string& baseUrl,
                                                                       const std::string& examUuid,
                                                                       const std::string& studentUuid,
                                                                       const std::string& sessionSecret,
                                                                       const std::string& token) {
    for (const auto* text : {&baseUrl, &examUuid, &sessionSecret, &studentUuid, &token})
        if (!platform::isValidUtf8(*text)) return std::nullopt;
    // The JSON object's keys are kept in ascending order and every "/" is escaped, as a
    // sorted-keys serialiser writes them.
    auto encoded = JsonValue::object({{"baseUrl", baseUrl},
                                      {"examUuid", examUuid},
                                      {"id", "StartSurveillance"},
                                      {"sessionSecret", sessionSecret},
                                      {"studentUuid", studentUuid},
                                      {"token", token}})
                       .encode();
    if (!encoded) return std::nullopt;
    return std::move(encoded).value();
}

void MonitoringService::writeStartSurveillanceMessage(const std::string& baseUrl, const std::string& examUuid,
                                                      const std::string& studentUuid,
                                                      const std::string& sessionSecret, const std::string& token) {
    auto span = startSpan("MonitoringService.WriteMessage", {{"loader.base_url", baseUrl},
                                                             {"loader.exam_uuid", examUuid},
                                                             {"loader.student_uuid", studentUuid},
                                                             {"loader.has_session_secret", !sessionSecret.empty()},
                                                             {"loader.has_token", !token.empty()},
                                                             {"loader.message_type", "StartSurveillanceMessage"},
                                                             {"loader.pipe_name", "OmbrixMonitoring"}});
    writeMessage(*span, baseUrl, examUuid, studentUuid, sessionSecret, token);
    endSpan(span);
}
