/*
 * Runs a test collector: the constructor makes a certificate, writes it to a temporary PEM file,
 * then starts an HTTPS server whose handler reads the redirect and failure settings under mutex_.
 * The setters change those settings between requests.
 */
#include "CollectorStandIn.h"

#include "ExportRequestDecoding.h"

// Members are built in declaration order, so certificate_, the file and every setting exist before
// server_ and its handler.
CollectorStandIn::CollectorStandIn()
    : certificate_(makeTestCertificate(CertificateRequest{})),
      certificateFile_(certificate_),
      server_([this](const TestHttpServer::Request& request) {
          std::lock_guard lock(mutex_);
          // A redirect wins over failures; requests already on redirectPath_ fall through, so a
          // client following Location gets 200 or the failure status.
          if (redirectStatus_ != 0 && request.path != redirectPath_) {
              const std::string location = "https://127.0.0.1:" + std::to_string(port_) + redirectPath_;
              return TestHttpServer::Reply{redirectStatus_, {{"Location", location}}, {}, false};
          }
          int status = 200;
          // Counts down per request: failNextRequests(2, 503) answers 503 twice, then 200.
          if (failuresLeft_ > 0) {
              --failuresLeft_;
              status = failureStatus_;
          }
          // A stalled collector never answers: the status alone decides an export.
          TestHttpServer::Reply reply{status, {}, {}};
          reply.silent = stalling_.load();
          return reply;
      }),
      port_(server_.listenHttps(certificate_)) {}

void CollectorStandIn::failNextRequests(int count, int status) {
    std::lock_guard lock(mutex_);
    // Replaces any failures still left rather than adding to them.
    failuresLeft_ = count;
    failureStatus_ = status;
}

void CollectorStandIn::moveTo(int status, std::string path) {
    std::lock_guard lock(mutex_);
    redirectStatus_ = status;
    redirectPath_ = std::move(path);
}

bool CollectorStandIn::waitForRequests(std::size_t count) const {
    return server_.waitFor([&] { return server_.requestCount() >= count; });
}

std::vector<std::vector<std::string>> CollectorStandIn::spanNamesPerRequest() const {
    std::vector<std::vector<std::string>> names;
    for (const auto& request : server_.requests()) {
        auto decoded = decodeExportRequest(request.headers, request.body);
        // An undecodable request still gets one entry, so the outer vector keeps one element per
        // request.
        names.push_back(decoded ? spanNames(*decoded) : std::vector<std::string>{"<undecodable>"});
    }
    return names;
}
