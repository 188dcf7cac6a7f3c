#pragma once

#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// An OTLP collector for tests: an HTTPS server on 127.0.0.1 with a certificate of its
// own, made afresh, that the test's client trusts through certificateFile(). It answers
// 200, or the failure status for as many requests as asked, or answers nothing until
// the client gives up.
class CollectorStandIn {
public:
    CollectorStandIn();

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& certificateFile() const { return certificateFile_.path(); }

    // The next count requests are answered with the status, later ones with 200 again.
    void failNextRequests(int count, int status);
    void setStalling(bool stalling) { stalling_ = stalling; }
    // Requests to any other path are answered with the redirect status and a Location of
    // this path on the same collector.
    void moveTo(int status, std::string path);

    std::vector<TestHttpServer::Request> requests() const { return server_.requests(); }
    bool waitForRequests(std::size_t count) const;
    // The span names of each request received so far, decoded as a collector does.
    std::vector<std::vector<std::string>> spanNamesPerRequest() const;

private:
    TestCertificate certificate_;
    TemporaryPemFile certificateFile_;
    std::mutex mutex_;
    int failuresLeft_ = 0;
    int failureStatus_ = 500;
    int redirectStatus_ = 0;
    std::string redirectPath_;
    std::atomic<bool> stalling_{false};
    TestHttpServer server_;
    std::uint16_t port_;
};
