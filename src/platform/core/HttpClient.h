#pragma once

#include "platform/core/Async.h"
#include "platform/core/EventLoop.h"
#include "platform/core/ResponseBody.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    Url url;
    HttpHeaders headers;  // sent in this order
    std::string body;
    // Whole-request deadline: the request fails with the time-out URL error when the
    // answer has not been read completely by then. It counts from when the request goes
    // out (a connection being made for it, or sent on one already open), not while it
    // waits for one of the host's connections to be free.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct HttpResponse {
    int statusCode = 0;  // 0 for a response that is not an HTTP response (a "data:" URL)
    HttpHeaders headers;
    std::string body;  // read whole
    Url url;
};

// An answer whose body is still arriving: status, headers and URL as for send (its
// body field empty), and the body as it comes.
struct HttpStreamedResponse {
    HttpResponse response;
    std::shared_ptr<ResponseBody> body;
};

struct HttpClientOptions {
    // Extra trust anchors (PEM file) besides the system's; for tests with their own CA.
    std::optional<std::filesystem::path> additionalTrustAnchors;
    // Follow redirects; the final answer is returned, with the URL it came from. A 307
    // or 308 keeps method and body, 301 and 302 turn a POST into a GET, 303 anything but
    // a HEAD; at most 20 in a row, all within the request's deadline. A redirect to
    // anything but an http or https URL fails with NSURLErrorBadServerResponse. A
    // redirect's own body is never read. Off: a 3xx answer is returned as it is.
    bool followRedirects = false;
    // Keep the servers' cookies in memory for the life of the client and send them back.
    bool keepCookies = false;
};

// An HTTP client: no cache and nothing written to disk; by default no cookie jar and no
// redirect followed (a 3xx answer is returned as it is). "http" and "https" URLs go to
// the network; a "data:" URL is answered from its own text with status 0 (no HTTP
// response); every other scheme, "file:" among them, fails with
// NSURLErrorUnsupportedURL. Failures are URL errors (domain "NSURLErrorDomain"). The
// completion runs once, on a thread of the client's own,
// never on the main thread. Cancelling the token cancels the request under way
// (NSURLErrorCancelled, -999).
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void send(HttpRequest request, CancellationToken cancellation,
                      Completion<Result<HttpResponse>> completion) = 0;
    // The same request, answered as soon as the headers are in; the body follows as it
    // arrives. The deadline and the token still cover the whole body: a failure after
    // the headers (time-out, lost connection, cancellation) breaks the body off with
    // that error, and a reader that cancels the body cancels the request. By default
    // the answer comes whole from send.
    virtual void open(HttpRequest request, CancellationToken cancellation,
                      Completion<Result<HttpStreamedResponse>> completion);
};

// The Linux backend (libsoup 3).
std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options = {});

// An http or https URL as the client rewrites it before sending: escapes of unreserved
// characters decoded, other escapes in upper case, "." and ".." segments resolved, a
// default port dropped, an empty path made "/". Its text, without the fragment, is
// exactly the scheme, the Host header and the request target that go on the wire, and
// sending it changes nothing more. Absent for text the client would not send (a "%"
// that starts no escape, say).
std::optional<Url> urlAsSent(const Url& url);

}  // namespace platform
