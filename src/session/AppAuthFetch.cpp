#include "session/AppAuthSchemeHandler.h"

#include "platform/core/UrlError.h"
#include "platform/core/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::string timestampText() {
    // Whole seconds since 1970, the fraction cut off.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(seconds.count());
}

std::atomic<std::size_t>& bodySizeLimit() {
    static std::atomic<std::size_t> limit{AppAuthSchemeHandler::maximumBodySize};
    return limit;
}

// A refused answer lets go of its body, which cancels the rest of the request.
platform::Result<AppAuthSchemeHandler::FetchResult> answerOf(platform::Result<platform::HttpStreamedResponse>& sent,
                                                             std::size_t limit) {
    if (!sent.ok()) return sent.error();
    platform::HttpStreamedResponse& answer = sent.value();
    const int status = answer.response.statusCode;
    if (status <= 0) return platform::makeUrlError(platform::NSURLErrorBadServerResponse);
    // Redirects are never followed: the 3xx itself ends the request.
    if (status >= 300 && status <= 399) return platform::makeUrlError(platform::NSURLErrorHTTPTooManyRedirects);
    // However small it comes on the wire (compressed, chunked without end), what it
    // decodes to may not outgrow the limit: the page then gets an error and the
    // request is cancelled.
    answer.body->limitSize(limit, platform::makeUrlError(platform::NSURLErrorDataLengthExceedsMaximum));
    return AppAuthSchemeHandler::FetchResult{std::move(answer.body), std::move(answer.response)};
}

}  // namespace

namespace {

struct SharedSession {
    std::mutex lock;
    std::shared_ptr<platform::HttpClient> client;
};

SharedSession& sharedSession() {
    // Never released: completions may still be under way while the process exits.
    static auto* const shared = new SharedSession();
    return *shared;
}

}  // namespace

std::shared_ptr<platform::HttpClient> AppAuthSchemeHandler::session() {
    SharedSession& shared = sharedSession();
    std::lock_guard guard(shared.lock);
    if (!shared.client) shared.client = platform::makeHttpClient();
    return shared.client;
}

void AppAuthSchemeHandler::useSession(std::shared_ptr<platform::HttpClient> client) {
    SharedSession& shared = sharedSession();
    std::lock_guard guard(shared.lock);
    shared.client = std::move(client);
}

void AppAuthSchemeHandler::limitBodySize(std::size_t maximum) { bodySizeLimit() = maximum; }

void AppAuthSchemeHandler::fetch(const platform::Url& schemeUrl, const Context& context,
                                 platform::CancellationToken cancellation,
                                 platform::Completion<platform::Result<FetchResult>> completion) {
    fetch(schemeUrl, context, session(), std::move(cancellation), std::move(completion));
}

void AppAuthSchemeHandler::fetch(const platform::Url& schemeUrl, const Context& context,
                                 std::shared_ptr<platform::HttpClient> client, platform::CancellationToken cancellation,
                                 platform::Completion<platform::Result<FetchResult>> completion) {
    platform::runOnPool([schemeUrl, context, client = std::move(client), cancellation,
                         completion = std::move(completion)]() mutable {
        const auto url = targetURL(schemeUrl);
        const auto target = url ? Target::make(*url, context) : std::nullopt;
        if (!target) return completion(platform::makeUrlError(platform::NSURLErrorBadURL));
        // The text signed is the text asked for.
        const std::string timestamp = timestampText();
        const std::string code = authenticationText(context.secret, timestamp + ":" + target->text());
        platform::HttpRequest request{.method = "GET",
                                      .url = target->url(),
                                      .headers = {{"Cookie", "token=" + context.token},
                                                  {"X-App-Auth", code},
                                                  {"X-App-Timestamp", timestamp}},
                                      .body = {},
                                      .timeout = std::chrono::seconds(60)};
        client->open(std::move(request), cancellation,
                     [completion = std::move(completion),
                      limit = bodySizeLimit().load()](platform::Result<platform::HttpStreamedResponse> sent) mutable {
                         // Off the client's thread: the caller's continuation may take its time.
                         platform::runOnPool([completion = std::move(completion), sent = std::move(sent), limit]() mutable {
                             completion(answerOf(sent, limit));
                         });
                     });
    });
}
