#include "session/ServerCheck.h"

#include "platform/core/InMemoryAssessmentSession.h"
#include "platform/core/InMemoryNetworkInformation.h"
#include "platform/core/UrlError.h"
#include "support/HostileBodies.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

using tracing::findAttribute;
using namespace std::chrono_literals;

// One call of the endpoint callback. The defaulted == lets ElementsAre compare the recorded list
// field by field.
struct Endpoint {
    std::string host;
    std::int64_t port;
    std::string path;
    bool operator==(const Endpoint&) const = default;
};

// Every path answers with the status it names ("/status/404"); "/moved" redirects.
TestHttpServer::Reply answerByPath(const TestHttpServer::Request& request) {
    // substr(8) drops "/status/", so "/status/404" answers 404 and "/status/299" answers 299.
    if (request.path.starts_with("/status/")) return {std::stoi(request.path.substr(8)), {}, "status"};
    if (request.path == "/moved") return {302, {{"Location", "/status/200"}}, ""};
    // "/redirect/<code>?<target>"
    if (request.path.starts_with("/redirect/")) {
        // substr(10) drops "/redirect/": "/redirect/307?data:text/plain,exam" answers 307 with
        // that data URL as Location. Without a query the Location is empty.
        return {std::stoi(request.path.substr(10)), {{"Location", request.query.value_or("")}}, "moved"};
    }
    constexpr std::size_t bomb = std::size_t{2} << 30;  // 2 GiB of zeros in about 2 MiB
    // 48 << 20 is 48 MiB. The body test uses the same bound for the process's peak growth.
    constexpr std::size_t limit = 48u << 20;
    // Both replies announce the compressed size in Content-Length. "/moved-bomb" is a 302 to
    // "/status/204", so a client that follows the redirect gets a 2xx without reading the bomb.
    // "/bomb" is a 200, so its Location is not followed.
    if (request.path == "/bomb" || request.path == "/moved-bomb") {
        TestHttpServer::Reply reply{request.path == "/bomb" ? 200 : 302,
                                    {{"Content-Encoding", "gzip"},
                                     {"Content-Length", std::to_string(gzipBombSize(bomb))},
                                     {"Location", "/status/204"}},
                                    ""};
        reply.bodySource = endingPast(limit, gzipBomb(bomb));
        return reply;
    }
    // "/unauthorized-endless" gives a 401 with the same endless body. The body test expects that
    // 401 to show up as the statusCode.
    if (request.path == "/endless" || request.path == "/unauthorized-endless") {
        TestHttpServer::Reply reply{request.path == "/endless" ? 200 : 401, {}, ""};
        reply.bodySource = endingPast(limit, endlessBody());
        return reply;
    }
    // The server sends nothing for this reply, so the request can only end through its timeout.
    // The failure test expects NSURLErrorTimedOut here, and the stall test expects three-second
    // waits.
    if (request.path == "/stall") {
        TestHttpServer::Reply silence;
        silence.silent = true;
        return silence;
    }
    // Any other path, such as "/" from url("/"), answers 200.
    return {200, {}, "exam"};
}

// A check against real servers on 127.0.0.1, with assessment sessions in memory, the
// network report from in-memory sources and the endpoint changes recorded.
class ServerCheckTest : public testing::Test {
protected:
    // The check's completion is expected on the main thread, and check() drives this loop until
    // the answer comes.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    TestHttpServer server{answerByPath};
    // Members initialise in declaration order, so server is already built when listenHttp runs
    // here.
    std::uint16_t port = server.listenHttp();
    std::shared_ptr<platform::InMemoryNetworkInformation> network = std::make_shared<platform::InMemoryNetworkInformation>();
    // The endpoint callback pushes under this lock. Tests read endpoints only after the loop has
    // delivered the answers.
    std::mutex endpointsMutex;
    std::vector<Endpoint> endpoints;

    // The factory reads this when it creates a session. A test must therefore set it before the
    // first check that starts assessment mode, as the failing-assessment test does.
    platform::InMemoryAssessmentSession::BeginOutcome beginOutcome = platform::InMemoryAssessmentSession::BeginOutcome::begins;
    std::vector<std::shared_ptr<platform::InMemoryAssessmentSession>> sessions;
    // Every session the manager asks for is kept in sessions, so tests can count how often
    // assessment mode was started. The error given here is what a failing begin reports.
    AssessmentManager assessment{{}, [this](const platform::AssessmentConfiguration& configuration) {
                                     auto session = std::make_shared<platform::InMemoryAssessmentSession>(configuration);
                                     session->setBeginOutcome(beginOutcome, platform::Error("AEAssessmentErrorDomain", 1, "Assessment failed"));
                                     sessions.push_back(session);
                                     return session;
                                 }};

    // Gives the in-memory network a lookup result for 127.0.0.1. URLs naming that host are the
    // ones whose diagnostics the tests expect to carry dnsLookup.
    ServerCheckTest() { network->setLookup("127.0.0.1", {0, {*platform::SocketAddress::fromNumericHost("127.0.0.1")}}); }

    // A null session is replaced by a real client that follows redirects and keeps cookies. Each
    // Services value records endpoints into the fixture and has a 10 s request timeout, which
    // tests may lower.
    ServerCheck::Services services(std::shared_ptr<platform::HttpClient> session = nullptr) {
        if (!session) {
            platform::HttpClientOptions options;
            options.followRedirects = true;
            options.keepCookies = true;
            session = platform::makeHttpClient(options);
        }
        return ServerCheck::Services{session, network,
                                     [this](const std::string& host, std::int64_t port, const std::string& path) {
                                         std::lock_guard lock(endpointsMutex);
                                         endpoints.push_back({host, port, path});
                                     },
                                     10s};
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Waits up to 20 s for the answer, then runs the loop until idle, so a second completion would
    // be counted before answers is checked against 1. If no answer came, it returns an empty
    // JsonValue.
    JsonValue check(const std::string& argument, ServerCheck::Services with) {
        std::optional<JsonValue> answer;
        int answers = 0;
        ServerCheck::check(assessment, argument, [&](JsonValue value) {
            EXPECT_TRUE(platform::isMainThread());
            ++answers;
            answer = std::move(value);
        }, std::move(with));
        EXPECT_TRUE(mainLoop.loop().runUntil([&] { return answer.has_value(); }, 20s)) << "no answer for " << argument;
        mainLoop.loop().runUntilIdle();
        EXPECT_EQ(answers, 1);
        return answer.value_or(JsonValue());
    }
    JsonValue check(const std::string& argument) { return check(argument, services()); }

    // Spans pile up across the checks of one test. Loops that run several checks rely on the last
    // span named this way belonging to the newest check.
    tracing::SpanData lastCheckSpan() {
        auto spans = tracing.processor().spansNamed("KioskBridge.CheckServerURL");
        EXPECT_FALSE(spans.empty());
        return spans.empty() ? tracing::SpanData{} : spans.back();
    }
};

// Copies the attribute out, so a missing key compares equal to std::nullopt.
std::optional<tracing::AttributeValue> attribute(const tracing::SpanData& span, const std::string& key) {
    const auto* value = findAttribute(span.attributes, key);
    return value ? std::optional(*value) : std::nullopt;
}

// at() requires the answer to have a "details" object.
const JsonValue::Object& details(const JsonValue& answer) { return answer.asObject().at("details").asObject(); }

// "/moved" redirects to "/status/200", so the span for "/moved" keeps the final 200. Only
// "/status/299" reports 299.
TEST_F(ServerCheckTest, A2xxAnswerStartsAssessmentModeAndAnswersOkAlone) {
    for (const char* path : {"/status/200", "/status/299", "/moved"}) {
        const JsonValue answer = check(url(path));
        EXPECT_EQ(answer, JsonValue::object({{"ok", true}})) << path;
        EXPECT_EQ(assessment.assessmentState().state(), AssessmentStatus::active) << path;
        const auto span = lastCheckSpan();
        EXPECT_EQ(span.status, tracing::StatusCode::Ok) << path;
        EXPECT_EQ(attribute(span, "kiosk.server.url"), tracing::AttributeValue(url(path)));
        EXPECT_EQ(attribute(span, "kiosk.server.status_code"), tracing::AttributeValue(path == std::string("/status/299") ? 299 : 200));
        EXPECT_EQ(attribute(span, "kiosk.error_kind"), std::nullopt);
    }
    // One session: a start while active returns at once.
    EXPECT_EQ(sessions.size(), 1u);
    // Bodiless POSTs without headers of their own; the redirect's target was asked too.
    auto seen = server.requests();
    // The server saw four requests: "/status/200", "/status/299", "/moved" and the redirect's
    // target. ASSERT keeps the indexing below in range.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[3].path, "/status/200");
    // No report is gathered on success.
    EXPECT_EQ(network->monitorsStarted(), 0);
}

// A 300 is not followed as a redirect. Like 404 and 500, it answers statusCode, reasonPhrase and
// diagnostics, and nothing else.
TEST_F(ServerCheckTest, OtherStatusesAnswerTheStatusDetails) {
    struct Case {
        std::string path;
        int status;
        std::string phrase;
    };
    const Case cases[] = {{"/status/300", 300, "Multiple Choices"},
                          {"/status/404", 404, "Not Found"},
                          {"/status/500", 500, "Internal Server Error"}};
    for (const auto& c : cases) {
        const JsonValue answer = check(url(c.path));
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(false)) << c.path;
        EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown"));
        const auto& found = details(answer);
        EXPECT_EQ(found.at("statusCode"), JsonValue(c.status));
        EXPECT_EQ(found.at("reasonPhrase"), JsonValue(c.phrase));
        EXPECT_TRUE(found.at("diagnostics").asObject().contains("dnsLookup"));
        EXPECT_EQ(found.size(), 3u);
        const auto span = lastCheckSpan();
        EXPECT_EQ(span.status, tracing::StatusCode::Error);
        EXPECT_EQ(span.statusDescription, "Server check failed");
        EXPECT_EQ(attribute(span, "kiosk.server.status_code"), tracing::AttributeValue(c.status));
        EXPECT_EQ(attribute(span, "kiosk.error_kind"), tracing::AttributeValue("unknown"));
        EXPECT_EQ(attribute(span, "kiosk.error"), std::nullopt);
    }
    // No non-2xx status starts a session, so the manager never asks for one.
    EXPECT_EQ(assessment.assessmentState().state(), AssessmentStatus::inactive);
    EXPECT_TRUE(sessions.empty());
}

// A client that answers with a status no real server can send (199 is informational).
class FixedStatusClient final : public platform::HttpClient {
public:
    // Completes at once inside send, with the fixed status, no headers, no body and the request's
    // own URL.
    explicit FixedStatusClient(int status) : status_(status) {}
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        completion(platform::HttpResponse{status_, {}, {}, request.url});
    }

private:
    int status_;
};

// 199 and 300 fail while 200 and 299 pass, so the accepted range is 200 to 299 inclusive.
TEST_F(ServerCheckTest, TheStatusRangeIsJudgedAtBothEnds) {
    for (int status : {199, 200, 299, 300}) {
        const JsonValue answer = check(url("/"), services(std::make_shared<FixedStatusClient>(status)));
        const bool ok = status == 200 || status == 299;
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(ok)) << status;
        if (!ok) {
            EXPECT_EQ(details(answer).at("statusCode"), JsonValue(status));
        }
    }
}

// The refused port is the listening port of a server that goes out of scope before any request.
// The test expects CannotConnectToHost there. The self-signed certificate is not among the default
// client's anchors, so the HTTPS case fails as a certificate error.
TEST_F(ServerCheckTest, FailedRequestsAnswerTheErrorAndTheReport) {
    TestCertificate selfSigned = makeTestCertificate({});
    const auto tlsPort = server.listenHttps(selfSigned);
    const auto refusedPort = [] {
        TestHttpServer vanished([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
        return vanished.listenHttp();
    }();
    struct Case {
        std::string url;
        std::string kind;
        std::int64_t code;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(refusedPort) + "/", "unknown", platform::NSURLErrorCannotConnectToHost},
        {"https://127.0.0.1:" + std::to_string(tlsPort) + "/", "certificate", platform::NSURLErrorServerCertificateUntrusted},
        {url("/stall"), "unknown", platform::NSURLErrorTimedOut},
        {"file:///etc/passwd", "unknown", platform::NSURLErrorUnsupportedURL},
    };
    for (const auto& c : cases) {
        auto with = services();
        // Only the stalled answer meets the deadline; the others fail long before it.
        with.requestTimeout = c.code == platform::NSURLErrorTimedOut ? 1s : 15s;
        const JsonValue answer = check(c.url, with);
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(false)) << c.url;
        EXPECT_EQ(answer.asObject().at("error"), JsonValue(c.kind)) << c.url;
        const auto& exception = details(answer).at("exception").asObject();
        EXPECT_EQ(exception.at("domain"), JsonValue("NSURLErrorDomain"));
        EXPECT_EQ(exception.at("code"), JsonValue(c.code)) << c.url;
        // Only the certificate failure carries httpRequestError in its exception.
        EXPECT_EQ(exception.contains("httpRequestError"), c.kind == "certificate");
        EXPECT_EQ(details(answer).at("diagnostics").asObject().contains("dnsLookup"), c.url.find("127.0.0.1") != std::string::npos);
        const auto span = lastCheckSpan();
        EXPECT_EQ(span.status, tracing::StatusCode::Error);
        EXPECT_EQ(span.statusDescription, exception.at("message").asString());
        EXPECT_EQ(attribute(span, "kiosk.error_kind"), tracing::AttributeValue(c.kind));
        EXPECT_EQ(attribute(span, "kiosk.error_type"), tracing::AttributeValue("PlatformError"));
        EXPECT_EQ(attribute(span, "kiosk.server.status_code"), std::nullopt);
    }
    EXPECT_EQ(assessment.assessmentState().state(), AssessmentStatus::inactive);
}

// A data URL yields no HTTP status, so statusCode is 0. With no host, no endpoint is recorded and
// no name is looked up.
TEST_F(ServerCheckTest, DataUrlsGiveStatusZero) {
    const JsonValue answer = check("data:text/plain,exam");
    EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown"));
    EXPECT_EQ(details(answer).at("statusCode"), JsonValue(0));
    EXPECT_EQ(details(answer).at("reasonPhrase"), JsonValue("No HTTP Response"));
    EXPECT_FALSE(details(answer).at("diagnostics").asObject().contains("dnsLookup"));
    EXPECT_EQ(attribute(lastCheckSpan(), "kiosk.server.status_code"), tracing::AttributeValue(0));
    EXPECT_TRUE(endpoints.empty());
}

// None of these texts is accepted as a URL. The check fails with the OmbrixCandidate error before
// any request or endpoint change, and the span still records the text as given.
TEST_F(ServerCheckTest, TextThatIsNoUrlSendsNothingAndChangesNoEndpoint) {
    for (const char* text : {"", "https://exams example.org/", "127.0.0.1:8080", "exams.example.org/%zz"}) {
        const JsonValue answer = check(text);
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(false)) << text;
        EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown"));
        const auto& exception = details(answer).at("exception").asObject();
        EXPECT_EQ(exception.at("message"), JsonValue("Invalid checkServerURL request"));
        EXPECT_EQ(exception.at("domain"), JsonValue("OmbrixCandidate"));
        EXPECT_EQ(exception.at("code"), JsonValue(1));
        EXPECT_FALSE(details(answer).at("diagnostics").asObject().contains("dnsLookup"));
        const auto span = lastCheckSpan();
        EXPECT_EQ(span.statusDescription, "Invalid checkServerURL request");
        EXPECT_EQ(attribute(span, "kiosk.server.url"), tracing::AttributeValue(text));
        EXPECT_EQ(attribute(span, "kiosk.error_kind"), tracing::AttributeValue("unknown"));
        EXPECT_EQ(attribute(span, "kiosk.error"), std::nullopt);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(endpoints.empty());
}

// Text without a scheme is a relative URL: it is requested, and the client refuses it
// as an unsupported URL; there is no host for the telemetry endpoint or a name lookup.
TEST_F(ServerCheckTest, TextWithoutASchemeIsARelativeUrlThatTheClientRefuses) {
    for (const char* text : {"exams.example.org", "exams.example.org/start", "/start"}) {
        const JsonValue answer = check(text);
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(false)) << text;
        EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown")) << text;
        const auto& exception = details(answer).at("exception").asObject();
        EXPECT_EQ(exception.at("domain"), JsonValue("NSURLErrorDomain")) << text;
        // The same code the client gives for the file URL in the failure test, compared as a
        // literal here.
        EXPECT_EQ(exception.at("code"), JsonValue(-1002)) << text;
        EXPECT_FALSE(details(answer).at("diagnostics").asObject().contains("dnsLookup")) << text;
        const auto span = lastCheckSpan();
        EXPECT_EQ(attribute(span, "kiosk.server.url"), tracing::AttributeValue(text));
        EXPECT_EQ(attribute(span, "kiosk.error_kind"), tracing::AttributeValue("unknown"));
        EXPECT_EQ(span.statusDescription, exception.at("message").asString());
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(endpoints.empty());

    // A network-path reference names a host: the telemetry endpoint follows it.
    check("//exams.invalid:8443/start");
    // The port comes from the reference (8443), and the path is always "/telemetry/v1/traces".
    EXPECT_THAT(endpoints, testing::ElementsAre(Endpoint{"exams.invalid", 8443, "/telemetry/v1/traces"}));
}

TEST_F(ServerCheckTest, TheTelemetryEndpointFollowsTheUrlsHostAndPort) {
    check(url("/status/404"));
    check("http://localhost/status/200");
    check("https://exams.invalid/");
    check("mailto:someone@example.org");
    EXPECT_THAT(endpoints, testing::ElementsAre(Endpoint{"127.0.0.1", port, "/telemetry/v1/traces"},
                                                Endpoint{"localhost", 443, "/telemetry/v1/traces"},
                                                Endpoint{"exams.invalid", 443, "/telemetry/v1/traces"}));
}

// The server's 2xx comes through, but the session fails to begin. The answer carries the
// assessment error, and the span keeps status 200 next to kiosk.error.
TEST_F(ServerCheckTest, AssessmentModeFailingAfterA2xxIsAFailedCheck) {
    beginOutcome = platform::InMemoryAssessmentSession::BeginOutcome::failsToBegin;
    const JsonValue answer = check(url("/status/200"));
    EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown"));
    const auto& exception = details(answer).at("exception").asObject();
    EXPECT_EQ(exception.at("message"), JsonValue("Assessment failed"));
    EXPECT_EQ(exception.at("domain"), JsonValue("AEAssessmentErrorDomain"));
    EXPECT_TRUE(details(answer).contains("diagnostics"));
    const auto span = lastCheckSpan();
    EXPECT_EQ(attribute(span, "kiosk.server.status_code"), tracing::AttributeValue(200));
    EXPECT_EQ(attribute(span, "kiosk.error"), tracing::AttributeValue("Assessment failed"));
    EXPECT_EQ(span.statusDescription, "Assessment failed");
}

// Both checks start before the loop runs and share one Services value. Each still gets its own
// span, endpoint entry and request.
TEST_F(ServerCheckTest, ChecksRunSideBySideEachWithItsOwnSpan) {
    std::vector<JsonValue> answers;
    auto with = services();
    ServerCheck::check(assessment, url("/status/500"), [&](JsonValue answer) { answers.push_back(answer); }, with);
    ServerCheck::check(assessment, url("/status/200"), [&](JsonValue answer) { answers.push_back(answer); }, with);
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return answers.size() == 2; }, 20s));
    EXPECT_EQ(tracing.processor().spansNamed("KioskBridge.CheckServerURL").size(), 2u);
    EXPECT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(server.requestCount(), 2u);
}

// A client that notes when each request's completion came, to time what follows it.
class TimingClient final : public platform::HttpClient {
public:
    explicit TimingClient(std::shared_ptr<platform::HttpClient> inner) : inner_(std::move(inner)) {}
    void send(platform::HttpRequest request, platform::CancellationToken token,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        // The wrapper captures this, so the TimingClient must outlive every request it sends. The
        // test keeps it alive through the shared_ptr held by Services.
        inner_->send(std::move(request), token, [this, completion](platform::Result<platform::HttpResponse> result) {
            failedAt = std::chrono::steady_clock::now();
            completion(std::move(result));
        });
    }
    // Every completion, successful or not, overwrites this. The test reads it once the answer has
    // come.
    std::atomic<std::chrono::steady_clock::time_point> failedAt{};

private:
    std::shared_ptr<platform::HttpClient> inner_;
};

// The network is the machine's real one here. The time from the client's completion to the answer
// must stay under two seconds, for a literal address and for a name that must be resolved.
TEST_F(ServerCheckTest, AFailedChecksAnswerFollowsTheFailureWithoutAHiddenWait) {
    // This machine's own sources: routes, resolv.conf, NetworkManager if it runs, GLib's monitor.
    const auto refusedPort = [] {
        TestHttpServer vanished([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
        return vanished.listenHttp();
    }();
    std::vector<double> latencies;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto timing = std::make_shared<TimingClient>(platform::makeHttpClient());
        auto with = services(timing);
        with.network = platform::systemNetworkInformation();
        std::optional<JsonValue> answer;
        std::chrono::steady_clock::time_point answeredAt;
        ServerCheck::check(assessment, "http://" + std::string(host) + ":" + std::to_string(refusedPort) + "/",
                           [&](JsonValue value) {
                               answeredAt = std::chrono::steady_clock::now();
                               answer = std::move(value);
                           },
                           with);
        ASSERT_TRUE(mainLoop.loop().runUntil([&] { return answer.has_value(); }, 20s));
        EXPECT_EQ(answer->asObject().at("ok"), JsonValue(false));
        // The real lookup must report addresses for both hosts.
        EXPECT_TRUE(details(*answer).at("diagnostics").asObject().at("dnsLookup").asObject().contains("addresses"));
        latencies.push_back(std::chrono::duration<double, std::milli>(answeredAt - timing->failedAt.load()).count());
        std::printf("failure to answer, host %s: %.1f ms\n", host, latencies.back());
    }
    // The report waits on no time-out of its own.
    for (double latency : latencies) EXPECT_LT(latency, 2000.0);
}

// Only the status counts: a body is never read, whatever its size, encoding or status.
TEST_F(ServerCheckTest, TheAnswersBodyIsNeverReadWhateverTheServerSends) {
    struct Case {
        const char* path;
        bool ok;
    };
    // "/moved-bomb" passes through its redirect to a 204. "/unauthorized-endless" fails as a 401
    // without its body being read.
    const Case cases[] = {{"/bomb", true}, {"/endless", true}, {"/moved-bomb", true}, {"/unauthorized-endless", false}};
    for (const auto& c : cases) {
        ResidentGrowthWatch watch;
        const JsonValue answer = check(url(c.path));
        EXPECT_EQ(answer.asObject().at("ok"), JsonValue(c.ok)) << c.path;
        if (!c.ok) {
            EXPECT_EQ(details(answer).at("statusCode"), JsonValue(401)) << c.path;
        }
        // Peak growth must stay below 48 MiB, the same bound the server's body sources use.
        EXPECT_LT(watch.peakGrowth(), std::size_t{48} << 20) << c.path << ": " << watch.peakGrowth() / 1024 << " KiB";
        std::printf("%s: the process grew by at most %zu KiB\n", c.path, watch.peakGrowth() / 1024);
    }
}

// Five codes times three targets make fifteen checks. Each must fail with BadServerResponse, and
// none may start assessment mode.
TEST_F(ServerCheckTest, ARedirectToAnythingButHttpOrHttpsIsABadAnswerForEveryCode) {
    for (int code : {301, 302, 303, 307, 308}) {
        for (const char* target : {"data:text/plain,exam", "file:///etc/hostname", "ftp://127.0.0.1/exam"}) {
            const JsonValue answer = check(url("/redirect/" + std::to_string(code)) + "?" + target);
            EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown")) << code << " " << target;
            const auto& exception = details(answer).at("exception").asObject();
            EXPECT_EQ(exception.at("code"), JsonValue(std::int64_t{platform::NSURLErrorBadServerResponse})) << code << " " << target;
        }
    }
    EXPECT_EQ(assessment.assessmentState().state(), AssessmentStatus::inactive);
}

// Malformed answers over TLS, the connection then ended with or without a TLS
// close-notify: a bad answer or a lost connection, never a certificate problem.
TEST_F(ServerCheckTest, AMalformedAnswerOverTlsIsAnUnknownErrorHoweverTheServerCloses) {
    // The test certificate is made a trust anchor through a temporary PEM file, so a handshake
    // that succeeds is not refused as a certificate problem.
    const TestCertificate certificate = makeTestCertificate({});
    TemporaryPemFile trusted(certificate);
    platform::HttpClientOptions options;
    options.followRedirects = true;
    options.keepCookies = true;
    options.additionalTrustAnchors = trusted.path();
    auto client = platform::makeHttpClient(options);
    // Three byte strings: 4096 repeated bytes, headers with no status line, and an informational
    // 199 status line. Each is sent once with and once without close-notify, giving six checks.
    for (const std::string& bytes : {std::string(4096, '\x9c'), std::string("Content-Type: text/plain\r\n\r\nexam"),
                                     std::string("HTTP/1.1 199 Early\r\n\r\n")}) {
        for (bool closeNotify : {true, false}) {
            // Each case listens on a new port, so every raw reply goes to a fresh connection.
            const auto tlsPort = server.listenRawHttps(certificate, bytes, closeNotify);
            const JsonValue answer = check("https://127.0.0.1:" + std::to_string(tlsPort) + "/", services(client));
            // Labels a failure with the first 12 bytes and the close mode.
            const std::string what = bytes.substr(0, 12) + (closeNotify ? ", clean close" : ", unclean close");
            EXPECT_EQ(answer.asObject().at("error"), JsonValue("unknown")) << what;
            const auto code = details(answer).at("exception").asObject().at("code");
            EXPECT_TRUE(code == JsonValue(std::int64_t{platform::NSURLErrorNetworkConnectionLost}) ||
                        code == JsonValue(std::int64_t{platform::NSURLErrorBadServerResponse}))
                << what;
            EXPECT_FALSE(details(answer).at("exception").asObject().contains("httpRequestError")) << what;
        }
    }
}

// Checks are not serialised: two whose server never answers hold up no third.
TEST_F(ServerCheckTest, StalledChecksHoldUpNoOtherCheckOfTheSameServer) {
    // The stalled checks time out after 3 s, which is longer than the 2 s the third check may
    // take. This keeps the stalled answers from coming before the third one.
    auto stalling = services();
    stalling.requestTimeout = 3s;
    int stalledAnswers = 0;
    for (int i = 0; i < 2; ++i) ServerCheck::check(assessment, url("/stall"), [&](JsonValue) { ++stalledAnswers; }, stalling);
    // Waits until both stalled requests reached the server, so the third check really runs while
    // they are held.
    ASSERT_TRUE(server.waitFor([&] { return server.requestCount() == 2; }));
    std::optional<JsonValue> third;
    const auto start = std::chrono::steady_clock::now();
    ServerCheck::check(assessment, url("/status/404"), [&](JsonValue answer) { third = std::move(answer); }, stalling);
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return third.has_value(); }, 20s));
    const auto latency = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(details(*third).at("statusCode"), JsonValue(404));
    EXPECT_LT(latency, 2s);
    EXPECT_EQ(stalledAnswers, 0);
    // Both stalled checks still answer, after their timeout.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return stalledAnswers == 2; }, 20s));
}

}  // namespace
