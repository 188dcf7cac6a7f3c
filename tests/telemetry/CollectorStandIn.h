#pragma once

#include "platform/core/HttpClient.h"
#include "telemetry/proto/trace_export.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// An OTLP collector for tests: an HTTPS server on 127.0.0.1 (port chosen by the system)
// with a self-signed certificate, running its own GLib main context on a thread of its
// own. It decodes every request it receives (gunzip, then protobuf) and answers with
// the status set, optionally after a delay.
class CollectorStandIn {
public:
    struct Received {
        std::string method;
        std::string path;
        platform::HttpHeaders headers;
        std::optional<ombrix::otlp::ExportTraceServiceRequest> request;  // absent when undecodable
    };

    CollectorStandIn();
    ~CollectorStandIn();
    CollectorStandIn(const CollectorStandIn&) = delete;
    CollectorStandIn& operator=(const CollectorStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    // The certificate as a PEM file, for the client's extra trust anchors.
    const std::filesystem::path& certificateFile() const { return certificateFile_; }

    void setStatus(int status);
    void setReplyDelay(std::chrono::milliseconds delay);

    std::vector<Received> received() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The span names of every request received so far, request after request.
    std::vector<std::vector<std::string>> spanNamesPerRequest() const;

    struct Server;

private:
    friend struct Server;
    void record(Received received);

    std::filesystem::path directory_;
    std::filesystem::path certificateFile_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int status_ = 200;
    std::chrono::milliseconds delay_{0};
    std::vector<Received> received_;
};
