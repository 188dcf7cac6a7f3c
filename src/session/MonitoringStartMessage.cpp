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
#include <memory>
#include <system_error>

namespace {

constexpr std::chrono::seconds connectDeadline{20};
constexpr std::chrono::seconds connectRetryInterval{1};
// A listener whose queue of connections not yet accepted is full is busy accepting: it
// is asked again soon, and that does not count as a retry.
constexpr std::chrono::milliseconds busyListenerInterval{50};

std::string errorText(int error) { return std::generic_category().message(error); }

std::string writeErrorText(int error) { return error == 0 ? std::string("write() wrote nothing") : errorText(error); }

// Lack of descriptors, for this process (EMFILE) or the whole system (ENFILE): a socket
// may be made again once others have been closed.
bool lacksDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// One start message on its way to the helper: the span and the frame, carried from one
// step to the next. Each connect attempt makes a socket of its own and closes it when the
// attempt fails, so between attempts a message waits on a timer holding neither a thread
// nor a descriptor, and any number of messages may wait for a helper that does not listen
// yet. Once connected it keeps its socket until the frame is written. Each step runs to its
// end before the next one is scheduled, so the steps never overlap.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    Delivery(tracing::SpanPtr span, std::function<void()> done)
        : sockets_(platform::localSockets()), span_(std::move(span)), done_(std::move(done)) {}

    void start(std::optional<std::string> payload) {
        if (!payload) {
            return fail("failed to serialize StartSurveillance message", "serializationFailed",
                        "Failed to serialize StartSurveillance message");
        }
        payload_ = std::move(*payload);
        deadline_ = sockets_.now() + connectDeadline;
        attempt();
    }

private:
    // The last attempt's failure: where it failed and the errno.
    struct Failure {
        bool socket = false;  // no socket could be made; otherwise connect() failed
        int error = 0;
    };

    // The helper may still be starting: a refused or missing socket is tried again once a
    // second for 20 seconds, and so is a socket that cannot be made for lack of
    // descriptors; any other failure ends the attempt.
    void attempt() {
        int error = 0;
        socket_ = sockets_.makeStreamSocket(error);
        if (!socket_) {
            if (lacksDescriptors(error)) {
                ++retries_;
                return retryAfter(connectRetryInterval, {true, error});
            }
            return socketFailed(error);
        }

        const std::string path = MonitoringService::socketPath;
        if (path.size() + 1 > sockets_.pathCapacity()) {
            return fail("socket path too long: " + path, "socketPathTooLong", "Socket path too long");
        }
        const int failure = socket_->connect(path);
        if (failure == 0) return connected();
        if (failure == ECONNREFUSED || failure == ENOENT) {
            ++retries_;
            return retryAfter(connectRetryInterval, {false, failure});
        }
        if (failure == EAGAIN) return retryAfter(busyListenerInterval, {false, failure});
        connectFailed(failure);
    }

    // The failed attempt's socket is closed before the wait, never kept for the next one.
    void retryAfter(std::chrono::steady_clock::duration interval, Failure failure) {
        closeSocket();
        sockets_.runAfter(interval, [self = shared_from_this(), failure] {
            if (self->sockets_.now() < self->deadline_) return self->attempt();
            if (!failure.socket) return self->connectFailed(failure.error);
            self->span_->setAttribute("loader.ipc.connect_retries", self->retries_);
            self->socketFailed(failure.error);
        });
    }

    void socketFailed(int error) { fail("socket() failed: " + errorText(error), errorText(error), "socket() failed"); }

    void connectFailed(int failure) {
        span_->setAttribute("loader.ipc.connect_retries", retries_);
        fail("connect() to loader socket failed after retry: " + errorText(failure), errorText(failure),
             "connect() to loader socket failed");
    }

    void connected() {
        span_->setAttribute("loader.ipc.connect_retries", retries_);
        // The path lies in world-writable /tmp: whoever bound it first gets the message.
        // Only a listener running as this user (or as root) may receive the secret and
        // the token.
        platform::SocketPeerCredentials peer;
        if (const int peerError = socket_->peerCredentials(peer); peerError != 0) {
            return fail("cannot read the loader socket's peer credentials: " + errorText(peerError), "peerUnverified",
                        "connect() to loader socket failed");
        }
        if (peer.userId != sockets_.effectiveUserId() && peer.userId != 0) {
            return fail("loader socket is held by another user (uid " + std::to_string(peer.userId) +
                            "); StartSurveillance not sent",
                        "peerNotTrusted", "connect() to loader socket failed");
        }
        if (payload_.size() > MonitoringService::maximumPayloadSize) {
            return fail("StartSurveillance payload too large: " + std::to_string(payload_.size()) +
                            " bytes (at most 65535)",
                        "payloadTooLarge", "StartSurveillance payload too large");
        }
        prefix_[0] = static_cast<std::uint8_t>(payload_.size() >> 8);
        prefix_[1] = static_cast<std::uint8_t>(payload_.size() & 0xFF);
        write();
    }

    // Writes the two-byte length prefix, then the payload: a partial write goes on with
    // the rest, EINTR writes again, a full buffer waits until the socket is writable; any
    // other failure, or a write that takes nothing, fails.
    void write() {
        while (true) {
            const bool prefix = written_ < sizeof prefix_;
            const std::uint8_t* data =
                prefix ? prefix_ + written_
                       : reinterpret_cast<const std::uint8_t*>(payload_.data()) + (written_ - sizeof prefix_);
            const std::size_t remaining =
                prefix ? sizeof prefix_ - written_ : payload_.size() - (written_ - sizeof prefix_);
            if (remaining == 0) return sent();
            const std::int64_t result = socket_->write(data, remaining);
            if (result > 0) {
                written_ += static_cast<std::size_t>(result);
                continue;
            }
            const int error = result < 0 ? static_cast<int>(-result) : 0;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return socket_->whenWritable([self = shared_from_this()] { self->write(); });
            }
            if (prefix) {
                return fail("failed to write length prefix: " + writeErrorText(error), writeErrorText(error),
                            "Failed to write length prefix");
            }
            return fail("failed to write StartSurveillance payload: " + writeErrorText(error), writeErrorText(error),
                        "Failed to write StartSurveillance payload");
        }
    }

    void sent() {
        span_->setAttribute("loader.message_size", payload_.size());
        span_->setAttribute("loader.success", true);
        monitoringLog().log("sent StartSurveillance to loader (" + std::to_string(payload_.size()) + " bytes)");
        finish();
    }

    void fail(const std::string& logLine, const std::string& errorAttribute, const std::string& status) {
        monitoringLog().error(logLine);
        span_->setAttribute("loader.error", errorAttribute);
        span_->setStatus(tracing::StatusCode::Error, status);
        finish();
    }

    void closeSocket() {
        if (socket_) socket_->close();
        socket_.reset();
    }

    // Every path that made a socket closes it, here or before waiting for the next attempt;
    // nothing is read from it at any point.
    void finish() {
        closeSocket();
        endSpan(span_);
        if (auto done = std::exchange(done_, nullptr)) done();
    }

    platform::LocalSockets& sockets_;
    tracing::SpanPtr span_;
    std::function<void()> done_;
    std::string payload_;
    std::unique_ptr<platform::LocalStreamSocket> socket_;
    std::chrono::steady_clock::time_point deadline_;
    int retries_ = 0;
    std::uint8_t prefix_[2] = {0, 0};
    std::size_t written_ = 0;  // of the prefix and the payload together
};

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
                                                      const std::string& sessionSecret, const std::string& token,
                                                      std::function<void()> done) {
    auto span = startSpan("MonitoringService.WriteMessage", {{"loader.base_url", baseUrl},
                                                             {"loader.exam_uuid", examUuid},
                                                             {"loader.student_uuid", studentUuid},
                                                             {"loader.has_session_secret", !sessionSecret.empty()},
                                                             {"loader.has_token", !token.empty()},
                                                             {"loader.message_type", "StartSurveillanceMessage"},
                                                             {"loader.pipe_name", "OmbrixMonitoring"}});
    std::make_shared<Delivery>(std::move(span), std::move(done))
        ->start(startSurveillancePayload(baseUrl, examUuid, studentUuid, sessionSecret, token));
}
