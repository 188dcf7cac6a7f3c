/*
 * Runs a local HTTP server for screenshot fetches that serves only signed requests and answers the
 * rest with 401, counting them through refused_. A request passes only as a bodiless GET with the
 * exact token cookie and a recent numeric timestamp, plus a code equal to expectedCode over the
 * timestamp and the absolute URL. Passing requests are answered by path from a fixed table that
 * covers success, missing, broken, empty, redirected, cached and stalled images.
 */
#include "TestExamServer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

// Returns the Base64 text of the HMAC-SHA256 of message under secret. The 32-byte digest becomes
// 44 characters, well inside the 2 * EVP_MAX_MD_SIZE buffer, and the terminating NUL that
// EVP_EncodeBlock writes is not counted in textLength.
std::string TestExamServer::expectedCode(const std::string& secret, const std::string& message) {
    unsigned char code[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), code, &length);
    unsigned char text[2 * EVP_MAX_MD_SIZE];
    const int textLength = EVP_EncodeBlock(text, code, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textLength));
}

namespace {

bool isSignedCorrectly(const TestHttpServer::Request& request, const std::string& secret, const std::string& token) {
    if (request.method != "GET" || !request.body.empty()) return false;
    if (request.header("Cookie") != "token=" + token) return false;
    const auto timestamp = request.header("X-App-Timestamp");
    const auto code = request.header("X-App-Auth");
    if (!timestamp || !code || timestamp->empty()) return false;
    if (timestamp->find_first_not_of("0123456789") != std::string::npos) return false;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The window is symmetric: a timestamp more than 60 s behind or ahead of the server's clock is
    // refused.
    if (std::llabs(now - std::atoll(timestamp->c_str())) > 60) return false;
    // The signed message is "<timestamp>:<absolute URL>", so changing the query or the port
    // invalidates the code.
    return *code == TestExamServer::expectedCode(secret, *timestamp + ":" + request.absoluteUrl());
}

TestHttpServer::Reply answer(const TestHttpServer::Request& request) {
    const std::string& path = request.path;
    if (path == "/screenshot") return {200, {{"Content-Type", "image/png"}}, "root-shot"};
    // If a client sent these cookies back, its Cookie header would no longer equal "token=<token>"
    // and later requests would be refused.
    if (path == "/screenshot/ok.png") {
        return {200,
                {{"Content-Type", "image/png"}, {"Set-Cookie", "token=stolen; Path=/"}, {"Set-Cookie", "tracker=1; Path=/"}},
                "png-bytes"};
    }
    if (path == "/screenshot/missing.png") return {404, {}, "missing"};
    if (path == "/screenshot/broken.png") return {500, {}, "broken"};
    if (path == "/screenshot/empty.png") return {200, {}, ""};
    if (path == "/screenshot/moved.png") return {302, {{"Location", "/screenshot/ok.png"}}, "moved"};
    if (path == "/screenshot/cached.png") return {304, {}, ""};
    if (path == "/screenshot/stall.png") return {200, {}, "", true};
    return {404, {}, "no such screenshot"};
}

}  // namespace

TestExamServer::TestExamServer(std::string secret, std::string token)
    : secret_(std::move(secret)), token_(std::move(token)) {
    // The handler captures copies of the secret and token and of refused_, then increments through
    // that copy, so the count it updates is the one refused_ points to.
    server_ = std::make_unique<TestHttpServer>(
        [secret = secret_, token = token_, refused = refused_](const TestHttpServer::Request& request) {
            if (!isSignedCorrectly(request, secret, token)) {
                ++*refused;
                return TestHttpServer::Reply{401, {}, "not signed"};
            }
            return answer(request);
        });
    port_ = server_->listenHttp();
}

std::string TestExamServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}
