#pragma once

#include "platform/core/Async.h"
#include "platform/core/Error.h"
#include "platform/core/HttpClient.h"
#include "platform/core/Result.h"
#include "platform/core/Url.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The authenticated resource fetch behind the "ombrix-res" scheme, and the two value
// types that tie the session credentials to one web origin. Never instantiated.
class AppAuthSchemeHandler {
public:
    AppAuthSchemeHandler() = delete;

    // The origin of a page or resource URL: lower-cased scheme ("http" or "https"),
    // lower-cased host, and the port only when the URL writes one. 443 written out is
    // not the same origin as no port.
    struct Origin {
        std::string scheme;
        std::string host;
        std::optional<std::int64_t> port;

        // Absent for no URL and for any URL that is not http or https with a host.
        static std::optional<Origin> init(const std::optional<platform::Url>& url);
        bool operator==(const Origin&) const = default;
    };

    // What one authenticated request needs. The secret and token are never logged.
    struct Context {
        std::string secret;
        std::string token;
        Origin allowedOrigin;
    };

    // The server's answer, whatever its status: the body as it arrives, and the
    // response with its status and headers (its own body left empty: the body is here).
    struct FetchResult {
        std::shared_ptr<platform::ResponseBody> body;
        platform::HttpResponse response;
    };

    // A target that may be fetched, holding the one text that is checked, signed and
    // sent: the URL without its fragment as the HTTP client rewrites it before sending
    // (platform::urlAsSent), so the server receives exactly the URL that was signed.
    class Target {
    public:
        // Present when the URL is of the context's allowed origin (as written), carries
        // no credentials, lies under "/screenshot" once rewritten, and its path, as
        // written and as sent, could not be resolved elsewhere by a server: no segment
        // "." or ".." once decoded (an escaped slash decoded too) and cut at its first
        // ";", and no backslash, raw or escaped. Such paths are refused, not resolved.
        static std::optional<Target> make(const platform::Url& url, const Context& context);

        const std::string& text() const { return url_.absoluteString(); }
        const platform::Url& url() const { return url_; }

    private:
        explicit Target(platform::Url url) : url_(std::move(url)) {}
        platform::Url url_;
    };

    // The http or https URL written after "ombrix-res:" (both prefixes exactly in lower case).
    static std::optional<platform::Url> targetURL(const platform::Url& schemeUrl);

    // Whether the target may be fetched (Target::make gives one).
    static bool isAllowed(const platform::Url& target, const Context& context);

    // The most a resource's body may bring, as the page would get it (decoded): far
    // above any screenshot, and a bound on what a server can make the processes hold.
    static constexpr std::size_t maximumBodySize = 256 * 1024 * 1024;

    // Fetches the target of a scheme URL with the session's credentials: a GET carrying
    // "Cookie", "X-App-Auth" and "X-App-Timestamp", no redirect followed (a 3xx fails
    // with NSURLErrorHTTPTooManyRedirects), every other status an answer. Answers once
    // the headers are in; the body streams on behind them, read from the server only as
    // fast as its reader takes it. A body beyond maximumBodySize breaks off with
    // NSURLErrorDataLengthExceedsMaximum and the request is cancelled. Runs on the shared
    // pool; the completion runs once, on a worker thread of the pool. Cancelling the
    // token, or the body, cancels the HTTP request.
    static void fetch(const platform::Url& schemeUrl, const Context& context, platform::CancellationToken cancellation,
                      platform::Completion<platform::Result<FetchResult>> completion);

    // The client every fetch shares, made on first use and kept until the process ends.
    static std::shared_ptr<platform::HttpClient> session();

    // Standard Base64 of HMAC-SHA256 of the message, keyed with the secret's bytes.
    static std::string authenticationText(std::string_view secret, std::string_view message);

private:
    // Every fetch started afterwards goes through this client instead (the benchmarks'
    // servers have trust anchors of their own); reached by the tests' peer only.
    static void useSession(std::shared_ptr<platform::HttpClient> client);
    // Every fetch started afterwards allows bodies of at most this size instead of
    // maximumBodySize; reached by the tests' peer only.
    static void limitBodySize(std::size_t maximum);
    // The same fetch through the given client instead of the shared session; reached by
    // the tests' peer only.
    static void fetch(const platform::Url& schemeUrl, const Context& context,
                      std::shared_ptr<platform::HttpClient> client, platform::CancellationToken cancellation,
                      platform::Completion<platform::Result<FetchResult>> completion);
    friend struct AppAuthSchemeHandlerTesting;
};
