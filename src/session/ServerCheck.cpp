/*
 * Checks an exam server for the page by POSTing to the URL it names and looking only at the
 * response status. A 2xx status starts assessment mode and answers {"ok": true}. A failed request,
 * another status or a failed start answers "ok": false with network diagnostics. A Run carries the
 * manager, URL, services, span and answer through the asynchronous steps, and the answer is given
 * on the main thread after the span has ended. Services missing from a call are taken from those
 * last set with setDefaultServices, or else from built-in defaults.
 */
#include "session/ServerCheck.h"

#include "platform/core/EventLoop.h"
#include "platform/core/HttpStatus.h"
#include "telemetry/OpenTelemetryManager.h"
#include "telemetry/SpanHelpers.h"

#include <mutex>

namespace ServerCheck {

namespace {

std::mutex servicesMutex;
Services& replacedServices() {
    // Heap-allocated and never destroyed; it is read and replaced only under servicesMutex.
    static auto* services = new Services();
    return *services;
}

// One check from its start to its answer: the span ends only once the answer is whole.
struct Run {
    // A reference: the manager must outlive the check, up to the answer.
    AssessmentManager& assessment;
    std::optional<platform::Url> url;
    Services services;
    tracing::SpanPtr span;
    platform::Completion<JsonValue> answer;
};
using RunPtr = std::shared_ptr<Run>;

void finish(const RunPtr& run, JsonValue value) {
    // The span ends before the answer is called, and the answer is moved out, so the run no longer
    // holds it afterwards.
    platform::runOnMain([run, value = std::move(value)]() mutable {
        endSpan(run->span);
        auto answer = std::move(run->answer);
        answer(std::move(value));
    });
}

// A failed request or a failed start of assessment mode.
void fail(const RunPtr& run, const platform::Error& error) {
    // The kind comes from the error's domain and code: for example, an expired certificate gives
    // "certificate", and a timeout gives "unknown".
    const char* kind = NetworkDiagnostics::isSecureConnectionError(error) ? "certificate" : "unknown";
    run->span->setAttribute("kiosk.error_kind", kind);
    recordError(run->span, error, "kiosk");
    NetworkDiagnostics::serverCheckFailureResponse(kind, error, run->url,
                                                   [run](const JsonValue& value) { finish(run, value); },
                                                   run->services.network);
}

void judge(const RunPtr& run, int status) {
    run->span->setAttribute("kiosk.server.status_code", static_cast<std::int64_t>(status));
    // 200 to 299 inclusive. For example, 204 starts assessment mode, while 404 or 500 answers with
    // "statusCode" and its reason phrase.
    if (status >= 200 && status <= 299) {
        run->assessment.beginAssessmentMode([run](std::optional<platform::Error> error) {
            // The assessment callback may arrive on any thread; a start error goes through fail,
            // which picks its kind from that error.
            platform::runOnMain([run, error = std::move(error)] {
                if (error) return fail(run, *error);
                finish(run, JsonValue::object({{"ok", true}}));
            });
        });
        return;
    }
    run->span->setAttribute("kiosk.error_kind", "unknown");
    run->span->setStatus(tracing::StatusCode::Error, "Server check failed");
    NetworkDiagnostics::collectDiagnostics(
        run->url,
        [run, status](JsonValue diagnostics) {
            finish(run, JsonValue::object(
                            {{"ok", false},
                             {"error", "unknown"},
                             {"details", JsonValue::object({{"statusCode", status},
                                                            {"reasonPhrase", platform::localizedStringForStatusCode(status)},
                                                            {"diagnostics", std::move(diagnostics)}})}}));
        },
        run->services.network);
}

Services completed(Services services) {
    Services replaced;
    {
        std::lock_guard lock(servicesMutex);
        // A snapshot is taken under the lock. Each missing service is then filled in the order:
        // given, replaced, built-in. requestTimeout is never filled.
        replaced = replacedServices();
    }
    if (!services.session) services.session = replaced.session ? replaced.session : sharedSession();
    if (!services.network) services.network = replaced.network ? replaced.network : platform::systemNetworkInformation();
    if (!services.configureEndpoint) {
        services.configureEndpoint = replaced.configureEndpoint
                                         ? replaced.configureEndpoint
                                         : [](const std::string& host, std::int64_t port, const std::string& path) {
                                               OpenTelemetryManager::shared().configureEndpoint(host, port, path);
                                           };
    }
    return services;
}

}  // namespace

std::shared_ptr<platform::HttpClient> sharedSession() {
    // Made once, following redirects and keeping cookies, and never destroyed.
    static auto* const shared = [] {
        platform::HttpClientOptions options;
        options.followRedirects = true;
        options.keepCookies = true;
        return new std::shared_ptr<platform::HttpClient>(platform::makeHttpClient(options));
    }();
    return *shared;
}

Services defaultServices() { return completed({}); }

void setDefaultServices(Services services) {
    std::lock_guard lock(servicesMutex);
    replacedServices() = std::move(services);
}

platform::Error invalidRequestError() {
    platform::Error error("OmbrixCandidate", 1, "Invalid checkServerURL request");
    error.userInfo["NSLocalizedDescription"] = "Invalid checkServerURL request";
    return error;
}

void check(AssessmentManager& assessment, const std::string& argument, platform::Completion<JsonValue> answer,
           Services services) {
    // Filled first, so every later step can call session, network and configureEndpoint without
    // checking them.
    services = completed(std::move(services));
    auto span = startSpan(spanName);
    span->setAttribute("kiosk.server.url", argument);
    // Parsed as the platform parses text given for a URL: "exams.example.org" is a relative
    // reference, requested like any other URL (and refused by the client as unsupported).
    auto run = std::make_shared<Run>(
        Run{assessment, platform::Url::parseReference(argument), services, span, std::move(answer)});

    // An unparsable argument sends no request; with no URL, the diagnostics have no "dnsLookup".
    if (!run->url) {
        // No request, no endpoint change, no error attributes: only the status.
        const platform::Error error = invalidRequestError();
        span->setAttribute("kiosk.error_kind", "unknown");
        span->setStatus(tracing::StatusCode::Error, error.localizedDescription());
        NetworkDiagnostics::serverCheckFailureResponse("unknown", error, std::nullopt,
                                                       [run](const JsonValue& value) { finish(run, value); },
                                                       run->services.network);
        return;
    }

    if (const auto& host = run->url->host()) {
        // Done before the request, so the telemetry endpoint changes even if the check then fails.
        // A URL without a port uses defaultTelemetryPort.
        services.configureEndpoint(*host, run->url->port().value_or(defaultTelemetryPort), telemetryPath);
    }

    platform::HttpRequest request{.method = "POST", .url = *run->url, .headers = {}, .body = {}, .timeout = services.requestTimeout};
    // Only the status counts: the body is let go at once, unread, which ends the request.
    services.session->open(std::move(request), {}, [run](platform::Result<platform::HttpStreamedResponse> opened) {
        // Runs on the client's thread: only the status or the error is kept here, and the decision
        // is made on the main thread.
        std::optional<platform::Error> error;
        int status = 0;
        if (opened.ok()) {
            status = opened.value().response.statusCode;
            opened.value().body.reset();
        } else {
            error = opened.error();
        }
        platform::runOnMain([run, error = std::move(error), status]() {
            if (error) return fail(run, *error);
            judge(run, status);
        });
    });
}

}  // namespace ServerCheck
