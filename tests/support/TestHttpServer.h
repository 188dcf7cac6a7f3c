#pragma once

#include "support/TestCertificates.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A real HTTP/1.1 server for tests, on 127.0.0.1 only: plain sockets, TLS by OpenSSL,
// a thread per listener and per connection, keep-alive. Every request is recorded; the
// test's handler (called on a connection's thread) decides the answer. Bounded: after
// maxRequests every further request gets 503, and a stalled answer gives up after 30 s.
// Writing to a client that has gone would raise SIGPIPE: the server ignores that signal.
class TestHttpServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string scheme;  // "http" or "https", by the listener it came in on
        std::string path;    // as sent, still percent-encoded
        std::optional<std::string> query;
        Headers headers;
        std::string body;
        // Every value of the header, joined by ", " as HTTP allows; absent when not sent.
        std::optional<std::string> header(const std::string& name) const;
        // What the client signed when its URL named this server as written in the Host header.
        std::string absoluteUrl() const;
    };

    struct Reply {
        int status = 200;
        Headers headers;
        std::string body;
        // Sends the headers and then a byte every few milliseconds of a body that never
        // ends, until the client goes away (or the server stops).
        bool stall = false;
        // A body made as it is sent, as fast as the client takes it: called for the next
        // piece until it gives the empty text, the client goes away or 30 s have passed.
        // Sent chunked, unless the headers name a Content-Length.
        std::function<std::string()> bodySource = nullptr;
        // Answers nothing at all, not even the status, until the client goes away (or
        // the server stops, or 30 s have passed).
        bool silent = false;
        // Present: a body in chunked coding, written piece after piece as the source
        // gives them (called on the connection's thread, each time the piece before has
        // been handed to the socket), until it gives nothing, the client goes away
        // (counted as abandoned), or 30 s have passed.
        std::function<std::optional<std::string>()> chunks = nullptr;
        // SO_SNDBUF of the connection while this answer is written; 0 keeps the system's.
        int sendBuffer = 0;
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit TestHttpServer(Handler handler, std::size_t maxRequests = 200);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Each returns the port of a new listener on 127.0.0.1.
    std::uint16_t listenHttp();
    // Serves the certificate (followed by its issuers, if any) over TLS.
    std::uint16_t listenHttps(const TestCertificate& certificate, const std::vector<TestCertificate>& issuers = {});
    // Reads a request and answers with exactly these bytes, then closes; empty bytes
    // close the connection without an answer.
    std::uint16_t listenRaw(std::string replyBytes);
    // Writes the bytes as soon as a client connects, reads nothing, and closes.
    std::uint16_t listenGreeting(std::string bytes);
    // The same over TLS; the connection then ends with a TLS close-notify, or, when
    // closeNotify is false, with the bare TCP close of a peer that went away.
    std::uint16_t listenRawHttps(const TestCertificate& certificate, std::string replyBytes, bool closeNotify);

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Stalled answers whose client went away.
    std::size_t abandonedCount() const;
    // Waits in real time until the condition on the server's state holds.
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};
