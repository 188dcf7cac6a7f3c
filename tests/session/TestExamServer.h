#pragma once

#include "support/TestHttpServer.h"

#include <atomic>
#include <memory>
#include <string>

// The exam server's screenshot endpoint as the tests see it, over HTTP on 127.0.0.1.
// It accepts a request only with the cookie "token=<token>" alone and an "X-App-Auth"
// that it recomputes itself from the secret, "X-App-Timestamp" (within a minute of
// now) and the URL it was asked for; anything else gets 401. Paths under /screenshot:
//   /screenshot, /screenshot/ok.png  200 (the latter also sets cookies)
//   /screenshot/missing.png 404, /screenshot/broken.png 500, /screenshot/empty.png 200 empty
//   /screenshot/moved.png 302, /screenshot/cached.png 304, /screenshot/stall.png never ends
class TestExamServer {
public:
    TestExamServer(std::string secret, std::string token);

    std::string url(const std::string& pathAndQuery) const;
    std::string schemeUrl(const std::string& pathAndQuery) const { return "ombrix-res:" + url(pathAndQuery); }
    std::uint16_t port() const { return port_; }
    TestHttpServer& http() { return *server_; }
    std::size_t refusedCount() const { return refused_->load(); }

    // The server's own computation of the code, for the tests' comparisons.
    static std::string expectedCode(const std::string& secret, const std::string& message);

private:
    std::string secret_;
    std::string token_;
    std::shared_ptr<std::atomic<std::size_t>> refused_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<TestHttpServer> server_;
    std::uint16_t port_ = 0;
};
