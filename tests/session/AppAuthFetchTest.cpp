/*
 * Tests the handler that loads resources named by the app's scheme. The text after the scheme
 * colon is an http or https target, which must sit on the context's allowed origin under
 * /screenshot. It is fetched as a GET carrying the session token cookie and an HMAC-SHA256
 * signature over the timestamp and the exact URL sent. Pure checks call targetURL, isAllowed,
 * authenticationText and Target::make directly. Fetch tests go through fetchAndWait, either to a
 * RecordingClient or to a TestExamServer that verifies each signature and counts refusals, and the
 * fixture's TearDown asserts that neither secret nor token appeared in traced text.
 */
#include "session/AppAuthSchemeHandler.h"

#include "TestExamServer.h"
#include "platform/core/UrlError.h"
#include "support/ResponseBodyReading.h"
#include "support/ShownTextCapture.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

// The tests' way to the fetch through a client of their own.
struct AppAuthSchemeHandlerTesting {
    // Passes an explicit HttpClient through, so a test can use a recording client or one that
    // trusts an extra certificate authority.
    static void fetch(const platform::Url& schemeUrl, const AppAuthSchemeHandler::Context& context,
                      std::shared_ptr<platform::HttpClient> client, platform::CancellationToken cancellation,
                      platform::Completion<platform::Result<AppAuthSchemeHandler::FetchResult>> completion) {
        AppAuthSchemeHandler::fetch(schemeUrl, context, std::move(client), std::move(cancellation), std::move(completion));
    }
    // The limit is not passed with a fetch, so the test that lowers it puts
    // Handler::maximumBodySize back once its fetch has completed.
    static void limitBodySize(std::size_t maximum) { AppAuthSchemeHandler::limitBodySize(maximum); }
};

namespace {

using namespace std::chrono_literals;
using Handler = AppAuthSchemeHandler;
using FetchOutcome = platform::Result<Handler::FetchResult>;

// The fixture's TearDown fails if the text of either of these constants shows up anywhere in
// traced output.
const std::string secret = "s3cr3t-session-key-1c9e";
const std::string token = "tok-7d41aa";

// Text that does not parse marks the test failed but returns an "invalid:" URL, so one bad row
// does not abort the rest of a table loop.
platform::Url urlOf(const std::string& text) {
    auto url = platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url.value_or(*platform::Url::parse("invalid:"));
}

// Every context shares the same secret and token; only the allowed origin varies between tests.
Handler::Context contextFor(const Handler::Origin& origin) { return {secret, token, origin}; }

// Blocks until the completion delivers one outcome. With no client it calls the handler's own
// fetch, otherwise the testing overload. The promise sits in a shared_ptr so the copied completion
// still sets the single value.
FetchOutcome fetchAndWait(const std::string& schemeUrl, const Handler::Context& context,
                          std::shared_ptr<platform::HttpClient> client = nullptr, platform::CancellationToken token = {}) {
    auto promise = std::make_shared<std::promise<FetchOutcome>>();
    auto future = promise->get_future();
    auto done = [promise](FetchOutcome outcome) { promise->set_value(std::move(outcome)); };
    if (client) {
        AppAuthSchemeHandlerTesting::fetch(urlOf(schemeUrl), context, std::move(client), token, done);
    } else {
        Handler::fetch(urlOf(schemeUrl), context, token, done);
    }
    // A fetch that never completes fails the test after 15 seconds and yields NSURLErrorUnknown
    // instead of hanging, so later expectations still run.
    if (future.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion for " << schemeUrl;
        return platform::makeUrlError(platform::NSURLErrorUnknown);
    }
    return future.get();
}

// Folds both outcomes into one number, the HTTP status on success and the URL error code on
// failure; URL error codes are negative, so they cannot be mistaken for a status.
std::int64_t codeOf(const FetchOutcome& outcome) {
    if (outcome.ok()) return outcome.value().response.statusCode;
    EXPECT_EQ(outcome.error().domain, "NSURLErrorDomain");
    return outcome.error().code;
}

TEST(AppAuthTargetTest, TheTargetIsTheHttpUrlWrittenAfterTheSchemeColon) {
    struct Case {
        const char* schemeUrl;
        std::optional<std::string> target;
    };
    // The handler's scheme and the target's http or https must be lower case as written. The
    // target must be absolute with a host, and an out-of-range port refuses it, while the host
    // keeps its case in the result.
    const Case cases[] = {
        {"ombrix-res:https://exam.example.org/screenshot/1.png?v=2", "https://exam.example.org/screenshot/1.png?v=2"},
        {"ombrix-res:http://127.0.0.1:8080/screenshot", "http://127.0.0.1:8080/screenshot"},
        {"ombrix-res:https://EXAM.example.org/screenshot/a", "https://EXAM.example.org/screenshot/a"},
        {"OMBRIX-RES:https://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res:HTTPS://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res:Http://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res:ftp://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res:https:/screenshot/1.png", std::nullopt},
        {"https://exam.example.org/screenshot/1.png", std::nullopt},
        {"ombrix-res:https://exam.example.org:99999/screenshot", std::nullopt},
    };
    for (const auto& c : cases) {
        auto target = Handler::targetURL(urlOf(c.schemeUrl));
        ASSERT_EQ(target.has_value(), c.target.has_value()) << c.schemeUrl;
        if (target) {
            EXPECT_EQ(target->absoluteString(), *c.target) << c.schemeUrl;
        }
    }
}

TEST(AppAuthTargetTest, OnlyTheAllowedOriginAndPathsUnderScreenshotAreAllowed) {
    const auto context = contextFor({"https", "exam.example.org", std::nullopt});
    struct Case {
        const char* target;
        bool allowed;
    };
    // The decoded path must be exactly /screenshot or begin with /screenshot/, so an escaped slash
    // counts as a slash and dot segments are resolved before the check. The host matches
    // regardless of case but must be equal, not just a prefix, and the scheme must match. An
    // explicit :443 does not match an origin without a port.
    const Case cases[] = {
        {"https://exam.example.org/screenshot", true},
        {"https://exam.example.org/screenshot/", true},
        {"https://exam.example.org/screenshot/a/b.png?x=1#f", true},
        {"https://EXAM.EXAMPLE.ORG/screenshot/a.png", true},
        {"https://exam.example.org/screenshot%2Fa.png", true},
        {"https://exam.example.org/screenshotx", false},
        {"https://exam.example.org/screenshot.png", false},
        {"https://exam.example.org/Screenshot/a.png", false},
        {"https://exam.example.org/", false},
        {"https://exam.example.org", false},
        {"https://exam.example.org/api/screenshot/a.png", false},
        {"https://exam.example.org/screenshot/../api/grades", false},
        {"https://exam.example.org/screenshot/%2e%2e/api/grades", false},
        {"https://exam.example.org:443/screenshot/a.png", false},
        {"http://exam.example.org/screenshot/a.png", false},
        {"https://other.example.org/screenshot/a.png", false},
        {"https://exam.example.org.evil.test/screenshot/a.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Handler::isAllowed(urlOf(c.target), context), c.allowed) << c.target;

    // With a port in the origin the target must write it too, so the default port is not filled in
    // either way.
    const auto withPort = contextFor({"https", "exam.example.org", 443});
    EXPECT_TRUE(Handler::isAllowed(urlOf("https://exam.example.org:443/screenshot/a.png"), withPort));
    EXPECT_FALSE(Handler::isAllowed(urlOf("https://exam.example.org/screenshot/a.png"), withPort));
}

TEST(AppAuthTargetTest, TheAuthenticationTextIsBase64OfHmacSha256) {
    // RFC 4231, test case 2.
    EXPECT_EQ(Handler::authenticationText("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    // The empty key over the empty message is another fixed HMAC value to compare against.
    EXPECT_EQ(Handler::authenticationText("", ""), "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0=");
    // Any input gives 44 characters, the Base64 length of a 32-byte digest: 4 × ceil(32 / 3) = 44.
    EXPECT_EQ(Handler::authenticationText(secret, "1700000000:https://h/screenshot").size(), 44u);
}

// A client that only records what it was asked to send.
class RecordingClient final : public platform::HttpClient {
public:
    // Keeps a copy of each request and completes at once, on the caller's thread, with an empty
    // 204 for the same URL, so nothing reaches the network.
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        sent.push_back(request);
        completion(platform::HttpResponse{.statusCode = 204, .headers = {}, .body = {}, .url = request.url});
    }
    std::vector<platform::HttpRequest> sent;
};

TEST(AppAuthFetchTest, TheRequestIsABodilessSignedGetWithASixtySecondDeadline) {
    auto client = std::make_shared<RecordingClient>();
    const auto context = contextFor({"https", "exam.example.org", std::nullopt});
    // Epoch seconds taken before and after the fetch bound the timestamp header the handler
    // writes.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(fetchAndWait("ombrix-res:https://Exam.example.org/screenshot/a.png?v=1", context, client).ok());
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    ASSERT_EQ(client->sent.size(), 1u);
    const auto& request = client->sent[0];
    EXPECT_EQ(request.method, "GET");
    // The host keeps the case it was written with in the URL that is sent.
    EXPECT_EQ(request.url.absoluteString(), "https://Exam.example.org/screenshot/a.png?v=1");
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(60s));
    // Exactly three headers, in this order: the token cookie, the signature and the timestamp.
    ASSERT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Cookie", "token=" + token}));
    EXPECT_EQ(request.headers[1].first, "X-App-Auth");
    EXPECT_EQ(request.headers[2].first, "X-App-Timestamp");
    const auto timestamp = std::stoll(request.headers[2].second);
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    // The timestamp is plain decimal seconds with no sign, padding or fraction, since it
    // round-trips through stoll and to_string unchanged.
    EXPECT_EQ(request.headers[2].second, std::to_string(timestamp));
    EXPECT_EQ(request.headers[1].second,
              TestExamServer::expectedCode(secret, request.headers[2].second + ":" + request.url.absoluteString()));
}

TEST(AppAuthFetchTest, RefusedTargetsFailWithBadUrlAndNothingIsSent) {
    auto client = std::make_shared<RecordingClient>();
    const auto context = contextFor({"https", "exam.example.org", std::nullopt});
    // Refused in turn: a path outside /screenshot, an upper-case target scheme, an explicit
    // default port against a portless origin, another host, a dot segment, and a scheme other than
    // the handler's own.
    const char* refused[] = {
        "ombrix-res:https://exam.example.org/screenshotx",
        "ombrix-res:HTTPS://exam.example.org/screenshot/a.png",
        "ombrix-res:https://exam.example.org:443/screenshot/a.png",
        "ombrix-res:https://other.example.org/screenshot/a.png",
        "ombrix-res:https://exam.example.org/screenshot/../admin",
        "other:https://exam.example.org/screenshot/a.png",
    };
    for (const char* schemeUrl : refused) {
        auto outcome = fetchAndWait(schemeUrl, context, client);
        ASSERT_FALSE(outcome.ok()) << schemeUrl;
        // Every refusal is the same NSURLErrorBadURL error, and the recording client shows that
        // nothing was sent.
        EXPECT_EQ(outcome.error(), platform::makeUrlError(platform::NSURLErrorBadURL)) << schemeUrl;
    }
    EXPECT_TRUE(client->sent.empty());
}

// Member order matters: shown needs tracing, and context reads server.port(), so server must be
// built before context. The context allows exactly the local server's http origin and port.
class AppAuthFetchServerTest : public testing::Test {
protected:
    ScopedTracing tracing;
    ShownTextCapture shown{tracing};
    TestExamServer server{secret, token};
    Handler::Context context = contextFor({"http", "127.0.0.1", server.port()});

    // Runs after every test body and fails it if the secret or token text appears in any traced
    // place.
    void TearDown() override {
        EXPECT_EQ(shown.placesShowing(secret), std::vector<std::string>{});
        EXPECT_EQ(shown.placesShowing(token), std::vector<std::string>{});
    }
};

TEST_F(AppAuthFetchServerTest, AnswersComeBackWholeAndRedirectStatusesFail) {
    struct Case {
        const char* path;
        std::int64_t code;
        const char* body;
    };
    // Redirect statuses are neither followed nor returned: both redirecting paths end as
    // NSURLErrorHTTPTooManyRedirects, while 404 and 500 come back as answers with their bodies.
    const Case cases[] = {
        {"/screenshot", 200, "root-shot"},
        {"/screenshot/ok.png", 200, "png-bytes"},
        {"/screenshot/empty.png", 200, ""},
        {"/screenshot/missing.png", 404, "missing"},
        {"/screenshot/broken.png", 500, "broken"},
        {"/screenshot/moved.png", platform::NSURLErrorHTTPTooManyRedirects, nullptr},
        {"/screenshot/cached.png", platform::NSURLErrorHTTPTooManyRedirects, nullptr},
    };
    for (const auto& c : cases) {
        auto outcome = fetchAndWait(server.schemeUrl(c.path), context);
        EXPECT_EQ(codeOf(outcome), c.code) << c.path;
        if (outcome.ok()) {
            // On success the bytes arrive only through the streaming body; response.body stays
            // empty, and response.url is the http target, not the scheme URL.
            const WholeBody body = readWholeBody(*outcome.value().body);
            EXPECT_EQ(body.bytes, c.body) << c.path;
            EXPECT_FALSE(body.error) << c.path;
            EXPECT_TRUE(outcome.value().response.body.empty());
            EXPECT_EQ(outcome.value().response.url.absoluteString(), server.url(c.path));
        } else {
            EXPECT_EQ(outcome.error(), platform::makeUrlError(c.code)) << c.path;
        }
    }
    // Every request was signed correctly, and the redirect was not followed.
    EXPECT_EQ(server.refusedCount(), 0u);
    // One request per row reached the server, the redirect rows included, so no redirect was
    // followed.
    EXPECT_EQ(server.http().requestCount(), std::size(cases));
}

// What is allowed is fetched with a signature over exactly the URL the server is asked
// for; what would reach the server as another URL than the one signed, or could be
// resolved outside "/screenshot" by a server that decodes escaped slashes, is refused.
TEST_F(AppAuthFetchServerTest, AllowedTargetsAreSignedAsSentAndDotSegmentsAreRefused) {
    struct Case {
        const char* path;
        std::int64_t code;
    };
    // An escaped slash in the query or a fragment does not affect the check. An escaped slash in
    // the path is allowed but sent escaped, so the server looks for another file and answers 404.
    // Any dot segment, plain, escaped, or formed once %2F is decoded, is refused before sending.
    const Case cases[] = {
        {"/screenshot/ok.png", 200},
        {"/screenshot/ok.png?v=a%2Fb", 200},
        {"/screenshot/ok.png#part", 200},
        {"/screenshot/a%2Fb.png", 404},
        {"/screenshot/..%2Fapi%2Fgrades", platform::NSURLErrorBadURL},
        {"/screenshot/./ok.png", platform::NSURLErrorBadURL},
        {"/screenshot/x/../ok.png", platform::NSURLErrorBadURL},
        {"/screenshot/x/%2e%2e/ok.png", platform::NSURLErrorBadURL},
        {"/screenshot/x/%2E/ok.png", platform::NSURLErrorBadURL},
        {"/screenshot/x/.%2e/ok.png", platform::NSURLErrorBadURL},
        {"/screenshot/%2e%2e%2Fapi%2Fgrades", platform::NSURLErrorBadURL},
        {"/screenshot%2F..%2Fapi%2Fgrades", platform::NSURLErrorBadURL},
        {"/screenshot/ok.png/..", platform::NSURLErrorBadURL},
        {"/screenshot/ok.png/.", platform::NSURLErrorBadURL},
        {"/screenshot/..", platform::NSURLErrorBadURL},
        {"/api/../screenshot/ok.png", platform::NSURLErrorBadURL},
    };
    for (const auto& c : cases) {
        const auto before = server.http().requestCount();
        auto outcome = fetchAndWait(server.schemeUrl(c.path), context);
        EXPECT_EQ(codeOf(outcome), c.code) << c.path;
        // A refused row must leave the server's request count where it was.
        if (c.code == platform::NSURLErrorBadURL) {
            EXPECT_EQ(server.http().requestCount(), before) << c.path;
        }
    }
    // Every request that went out was signed as the server received it.
    EXPECT_EQ(server.refusedCount(), 0u);
    // An escaped slash reaches the server still escaped.
    bool escapedSlashKept = false;
    // Compares the raw path the server received, showing the %2F was not decoded on the way out.
    for (const auto& request : server.http().requests()) escapedSlashKept |= request.path == "/screenshot/a%2Fb.png";
    EXPECT_TRUE(escapedSlashKept);
}

// One table of screenshot targets against the server, which checks every signature over
// the URL it received. A row is refused before anything is sent, or loaded with the
// signature over exactly what reached the server: "allowed" always means "signed as sent".
TEST_F(AppAuthFetchServerTest, EveryAllowedTargetIsSignedExactlyAsTheServerReceivesIt) {
    // nullptr marks a row that must be refused; its status of 0 is never read.
    constexpr const char* refused = nullptr;
    struct Case {
        const char* written;
        const char* received;  // path and query on the wire; refused: nothing sent
        int status;
    };
    // Example: "/screenshot/%6fk.png" decodes the unreserved escape, so it is sent and signed as
    // "/screenshot/ok.png" and found with 200, while a reserved escape such as %2f stays escaped
    // with its hex digits upper-cased.
    const Case cases[] = {
        {"/screenshot/ok.png", "/screenshot/ok.png", 200},
        // Escapes in lower and upper case: the hex digits go out in upper case.
        {"/screenshot%2fok.png", "/screenshot%2Fok.png", 404},
        {"/screenshot%2Fok.png", "/screenshot%2Fok.png", 404},
        {"/screenshot/%c3%a9.png", "/screenshot/%C3%A9.png", 404},
        {"/screenshot/%C3%A9.png", "/screenshot/%C3%A9.png", 404},
        {"/screenshot/a%20b.png", "/screenshot/a%20b.png", 404},
        // Escaped unreserved characters go out decoded, in the path and in the query.
        {"/screenshot/%7euser.png", "/screenshot/~user.png", 404},
        {"/screenshot/%7Euser.png", "/screenshot/~user.png", 404},
        {"/screenshot/%6fk.png", "/screenshot/ok.png", 200},
        {"/%73creenshot/ok.png", "/screenshot/ok.png", 200},
        {"/screenshot/%41-%2d.png", "/screenshot/A--.png", 404},
        {"/screenshot/ok.png?x=%2e%2e%2f", "/screenshot/ok.png?x=..%2F", 200},
        {"/screenshot/ok.png?x=%61%7e%2f%c3%a9&y=%41", "/screenshot/ok.png?x=a~%2F%C3%A9&y=A", 200},
        {"/screenshot/ok.png?x=../..;\\", "/screenshot/ok.png?x=../..;\\", 200},
        // ";" parameters that hide no dot segment are sent as written.
        {"/screenshot/a;v=1.png", "/screenshot/a;v=1.png", 404},
        {"/screenshot/a%3bb.png", "/screenshot/a%3Bb.png", 404},
        // Dot segments in every spelling, behind ";" parameters too.
        {"/screenshot/../api/grades", refused, 0},
        {"/screenshot/./ok.png", refused, 0},
        {"/screenshot/%2e/ok.png", refused, 0},
        {"/screenshot/%2E%2e/api", refused, 0},
        {"/screenshot/.%2e/api", refused, 0},
        {"/screenshot%2f..%2fapi", refused, 0},
        {"/screenshot/ok.png/..", refused, 0},
        {"/screenshot/..;/api/grades", refused, 0},
        {"/screenshot/%2e%2e;/api/grades", refused, 0},
        {"/screenshot/.;x/ok.png", refused, 0},
        {"/screenshot/..;jsessionid=1/api", refused, 0},
        {"/screenshot/%2e%2e%3b/api", refused, 0},
        {"/screenshot/..%3Bx%2Fapi", refused, 0},
        // Backslashes, raw or escaped.
        {"/screenshot/..%5capi", refused, 0},
        {"/screenshot/%2e%2e%5capi%5cgrades", refused, 0},
        {"/screenshot/a%5Cb.png", refused, 0},
        {"/screenshot/a\\b.png", refused, 0},
        {"/screenshot\\..\\api", refused, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto before = server.http().requestCount();
        auto outcome = fetchAndWait(server.schemeUrl(c.written), context);
        if (c.received == refused) {
            EXPECT_EQ(codeOf(outcome), platform::NSURLErrorBadURL);
            EXPECT_EQ(server.http().requestCount(), before);
            continue;
        }
        EXPECT_EQ(codeOf(outcome), c.status);
        // An allowed row must add exactly one request, so that back() is this row's request.
        ASSERT_EQ(server.http().requestCount(), before + 1);
        const auto request = server.http().requests().back();
        // Path and query, joined as the server saw them, must equal the row's text, and the server
        // refused no signature, so the signed text is exactly what arrived.
        EXPECT_EQ(request.path + (request.query ? "?" + *request.query : ""), c.received);
        EXPECT_EQ(server.refusedCount(), 0u);
    }
}

TEST(AppAuthTargetTest, TheTargetIsTheTextTheClientSends) {
    // The same target against an origin without a port and one with port 443, to show how a
    // written default port is treated.
    const auto context = contextFor({"https", "exam.example.org", std::nullopt});
    const auto withPort = contextFor({"https", "exam.example.org", 443});
    struct Case {
        const char* url;
        const Handler::Context& context;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"https://exam.example.org/screenshot/%7e%2f%c3%a9?q=%41%2f", context,
         "https://exam.example.org/screenshot/~%2F%C3%A9?q=A%2F"},
        {"https://Exam.Example.org/screenshot/a.png", context, "https://Exam.Example.org/screenshot/a.png"},
        // A default port written out: another origin than none, and sent without it, as
        // the Host header names the server.
        {"https://exam.example.org:443/screenshot/a.png", context, std::nullopt},
        {"https://exam.example.org:443/screenshot/a.png#f", withPort, "https://exam.example.org/screenshot/a.png"},
        {"https://exam.example.org/screenshot/..;/a.png", context, std::nullopt},
    };
    for (const auto& c : cases) {
        auto target = Handler::Target::make(urlOf(c.url), c.context);
        ASSERT_EQ(target.has_value(), c.text.has_value()) << c.url;
        if (!target) continue;
        EXPECT_EQ(target->text(), *c.text) << c.url;
        // urlAsSent leaves the target's URL unchanged, so the URL is already in the form that goes
        // out and matches the signed text.
        EXPECT_EQ(platform::urlAsSent(target->url()), target->url()) << c.url;
    }
}

TEST(AppAuthTargetTest, ATargetHoldsTheTextThatIsSignedAndSent) {
    const auto context = contextFor({"https", "exam.example.org", std::nullopt});
    struct Case {
        const char* url;
        std::optional<std::string> text;
    };
    // A query with "../.." is kept, since dot segments only matter in the path, while userinfo and
    // dot segments in the path make Target::make refuse.
    const Case cases[] = {
        {"https://exam.example.org/screenshot/a.png?v=1", "https://exam.example.org/screenshot/a.png?v=1"},
        {"https://Exam.example.org/screenshot/a%20b.png", "https://Exam.example.org/screenshot/a%20b.png"},
        // The fragment never reaches the server, so it is not signed either.
        {"https://exam.example.org/screenshot/a.png?v=1#f", "https://exam.example.org/screenshot/a.png?v=1"},
        {"https://exam.example.org/screenshot#f", "https://exam.example.org/screenshot"},
        // Credentials in the URL are not sent as written.
        {"https://user:pw@exam.example.org/screenshot/a.png", std::nullopt},
        {"https://exam.example.org/screenshot/./a.png", std::nullopt},
        {"https://exam.example.org/screenshot/a/%2E%2E/b.png", std::nullopt},
        {"https://exam.example.org/screenshot/a.png?../..", "https://exam.example.org/screenshot/a.png?../.."},
    };
    for (const auto& c : cases) {
        auto target = Handler::Target::make(urlOf(c.url), context);
        ASSERT_EQ(target.has_value(), c.text.has_value()) << c.url;
        if (!target) continue;
        EXPECT_EQ(target->text(), *c.text) << c.url;
        EXPECT_EQ(target->url().absoluteString(), *c.text) << c.url;
    }
}

// The server sets a cookie on the first answer; the second request must still carry only the token
// cookie, so no cookie set by the server is replayed.
TEST_F(AppAuthFetchServerTest, CookiesTheServerSetsAreNotSentWithTheNextFetch) {
    auto first = fetchAndWait(server.schemeUrl("/screenshot/ok.png"), context);
    ASSERT_TRUE(first.ok());
    bool setsCookies = false;
    for (const auto& [name, value] : first.value().response.headers) setsCookies = setsCookies || name == "Set-Cookie";
    EXPECT_TRUE(setsCookies);
    ASSERT_EQ(codeOf(fetchAndWait(server.schemeUrl("/screenshot/ok.png"), context)), 200);
    auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), "token=" + token);
    EXPECT_EQ(server.refusedCount(), 0u);
}

// Two fetches of one URL within the same second sign identical text, so their signatures match;
// the changed query changes the signature, which shows the query is signed.
TEST_F(AppAuthFetchServerTest, FetchesWithinOneSecondCarryTheSameSignatureAndTheQueryIsSigned) {
    // Retried when the clock crosses a second between the fetches.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = server.http().requestCount();
        for (const char* path : {"/screenshot/ok.png?v=1", "/screenshot/ok.png?v=1", "/screenshot/ok.png?v=2"}) {
            ASSERT_EQ(codeOf(fetchAndWait(server.schemeUrl(path), context)), 200) << path;
        }
        auto requests = server.http().requests();
        const auto& a = requests[before];
        const auto& b = requests[before + 1];
        const auto& c = requests[before + 2];
        // Differing first and last timestamps mean a second boundary fell inside this attempt, so
        // its signature comparison would prove nothing and the attempt is retried.
        if (a.header("X-App-Timestamp") != c.header("X-App-Timestamp")) continue;
        EXPECT_EQ(a.header("X-App-Timestamp"), b.header("X-App-Timestamp"));
        EXPECT_EQ(a.header("X-App-Auth"), b.header("X-App-Auth"));
        EXPECT_NE(a.header("X-App-Auth"), c.header("X-App-Auth"));
        EXPECT_EQ(server.refusedCount(), 0u);
        return;
    }
    FAIL() << "the clock crossed a second in every attempt";
}

TEST_F(AppAuthFetchServerTest, AnUpperCaseHostOfTheAllowedOriginIsFetched) {
    // The origin names the host in lower case and the target in upper case: the host matches
    // regardless of case, and the server accepts the signature over the upper-case URL.
    const auto localhost = contextFor({"http", "localhost", server.port()});
    auto outcome = fetchAndWait("ombrix-res:http://LOCALHOST:" + std::to_string(server.port()) + "/screenshot/ok.png", localhost);
    EXPECT_EQ(codeOf(outcome), 200);
    EXPECT_EQ(server.refusedCount(), 0u);
}

// The answer comes at its headers and the body streams on behind it: cancelling the
// token then breaks the body off, and letting go of the body cancels the request too.
TEST_F(AppAuthFetchServerTest, CancellingTheTokenOrLettingGoOfTheBodyCancelsTheHttpRequest) {
    // Runs twice, once cancelling through the token and once dropping the body; each run must add
    // one abandoned request on the server.
    for (const bool byToken : {true, false}) {
        SCOPED_TRACE(byToken ? "token" : "body");
        platform::CancellationToken cancellation;
        const std::size_t abandoned = server.http().abandonedCount();
        // The stalling path answers with headers and then holds the body back, so the fetch
        // completes with 200 while the body is still open.
        auto outcome = fetchAndWait(server.schemeUrl("/screenshot/stall.png"), context, nullptr, cancellation);
        ASSERT_EQ(codeOf(outcome), 200);
        auto body = std::move(outcome.value().body);
        char first[1];
        // Waits for the first byte, so the cancel hits a body that is already streaming.
        ASSERT_TRUE(server.http().waitFor([&] { return body->read(first, 1).kind == platform::ResponseBody::Read::Kind::Bytes; }));
        if (byToken) {
            cancellation.cancel();
            const WholeBody rest = readWholeBody(*body);
            // After the cancel, reading on ends in an error coded NSURLErrorCancelled rather than
            // a clean end.
            ASSERT_TRUE(rest.error);
            EXPECT_EQ(rest.error->code, platform::NSURLErrorCancelled);
        } else {
            // Releasing the only owner of the body must cancel the request on its own.
            body.reset();
        }
        EXPECT_TRUE(server.http().waitFor([&] { return server.http().abandonedCount() == abandoned + 1; }));
    }
}

// What the one TCP connection to a local port holds in the kernel: the bytes the
// server's socket has not yet handed over, and those the client's socket has received
// that its owner has not yet read (from /proc/net/tcp).
struct SocketQueues {
    // Bytes the server has written that its socket's kernel send queue still holds.
    std::size_t serverSending = 0;
    // Bytes that arrived at the client's socket and its reader has not yet taken.
    std::size_t clientUnread = 0;
    bool operator==(const SocketQueues&) const = default;
};

SocketQueues socketQueues(std::uint16_t serverPort) {
    SocketQueues queues;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queued;
        fields >> slot >> local >> remote >> state >> queued;
        const auto portOf = [](const std::string& address) {
            // The text after the colon is hex, so 1F90 gives port 8080.
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        const std::size_t sending = std::stoul(queued.substr(0, queued.find(':')), nullptr, 16);
        const std::size_t unread = std::stoul(queued.substr(queued.find(':') + 1), nullptr, 16);
        if (state != "01") continue;  // established connections only
        if (portOf(local) == serverPort) queues.serverSending = sending;
        if (portOf(remote) == serverPort) queues.clientUnread = unread;
    }
    return queues;
}

// The body is read from the server only as its reader takes it: however slowly the
// reader goes, the client takes from its connection no more than one read (64 KiB)
// beyond what the reader has taken. Read on, a body without end breaks off at the size
// limit with NSURLErrorDataLengthExceedsMaximum, and the server sees its connection
// closed.
TEST(AppAuthFetchBodyTest, ASlowReaderHoldsTheServerBackAndTheBodyBreaksOffAtTheSizeLimit) {
    // A 4 MiB limit, 4 KiB pieces, and a check every 256 KiB up to 1 MiB.
    constexpr std::size_t limit = 4 * 1024 * 1024, piece = 4 * 1024, step = 256 * 1024;
    // Four hex digits plus two CRLF pairs: 4 + 2 + 2 = 8 bytes of framing per piece.
    constexpr std::size_t framing = 8;  // "1000\r\n" before a piece, "\r\n" after it
    // One read of the client, and room; the client used to read 1 MiB ahead.
    constexpr std::size_t bound = 192 * 1024;
    // The pieces written whole: each call of the source comes once the piece before is written.
    auto pieces = std::make_shared<std::atomic<std::size_t>>(0);
    // Streams 4 KiB pieces without end; the counter rises on every call after the first, because
    // each call means the piece before it was fully written.
    TestHttpServer server([pieces](const TestHttpServer::Request&) {
        TestHttpServer::Reply reply{200, {{"Content-Type", "image/png"}}, ""};
        reply.chunks = [pieces, first = true]() mutable {
            if (!first) ++*pieces;
            first = false;
            return std::optional<std::string>(std::string(piece, 's'));
        };
        return reply;
    });
    const auto port = server.listenHttp();
    const auto client = platform::makeHttpClient();
    // Lowered to 4 MiB so that the endless body reaches the limit quickly.
    AppAuthSchemeHandlerTesting::limitBodySize(limit);
    auto outcome = fetchAndWait("ombrix-res:http://127.0.0.1:" + std::to_string(port) + "/screenshot/endless.png",
                                contextFor({"http", "127.0.0.1", port}), client);
    AppAuthSchemeHandlerTesting::limitBodySize(Handler::maximumBodySize);
    ASSERT_EQ(codeOf(outcome), 200);
    auto body = std::move(outcome.value().body);

    std::size_t consumed = 0;
    std::optional<platform::Error> error;
    // Reads in WebKit's 8 KiB until `target` bytes are taken or the body ends.
    auto readUpTo = [&](std::size_t target) {
        char buffer[8 * 1024];
        while (consumed < target && !error) {
            const auto read = body->read(buffer, std::min(sizeof buffer, target - consumed));
            if (read.kind == platform::ResponseBody::Read::Kind::Pending) {
                auto ready = std::make_shared<std::promise<void>>();
                auto arrived = ready->get_future();
                body->whenReadable([ready] { ready->set_value(); });
                if (arrived.wait_for(10s) != std::future_status::ready) return false;
            } else if (read.kind != platform::ResponseBody::Read::Kind::Bytes) {
                error = read.error.value_or(platform::Error("NSURLErrorDomain", -1, "ended"));
            } else {
                consumed += read.size;
            }
        }
        return true;
    };
    // What the client has taken off its connection, in bytes of the body, once that has
    // not changed for a while.
    auto takenOnceSettled = [&]() -> std::optional<std::size_t> {
        // The state is the count of pieces written plus both kernel queues; it counts as settled
        // once unchanged for 300 ms.
        auto state = [&] { return std::make_pair(pieces->load(), socketQueues(port)); };
        auto last = state();
        auto since = std::chrono::steady_clock::now();
        const bool settled = server.waitFor([&] {
            if (const auto now = state(); now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= 300ms;
        });
        if (!settled) return std::nullopt;
        // Example: 70 pieces written are 70 × 4104 = 287280 bytes on the wire. What sits in the
        // two kernel queues is subtracted, and the rest is scaled by 4096/4104 to count body bytes
        // without framing.
        const std::size_t written = last.first * (piece + framing);
        const std::size_t inKernel = last.second.serverSending + last.second.clientUnread;
        return written > inKernel ? (written - inKernel) * piece / (piece + framing) : 0;
    };
    std::size_t mostAhead = 0;
    // Targets of 256, 512, 768 and 1024 KiB.
    for (std::size_t target = step; target <= 4 * step; target += step) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(readUpTo(target));
        const auto taken = takenOnceSettled();
        ASSERT_TRUE(taken);
        // The reckoning holds: nothing was read that the client had not taken.
        EXPECT_GE(*taken + piece, consumed);
        const std::size_t ahead = *taken > consumed ? *taken - consumed : 0;
        mostAhead = std::max(mostAhead, ahead);
        EXPECT_LE(ahead, bound) << "the client took " << *taken << " bytes of the body, " << consumed << " were read";
    }
    // Records the largest lead of the client over the reader, in KiB, as a test property.
    RecordProperty("most_ahead_kib", static_cast<int>(mostAhead / 1024));

    // Reading on toward twice the limit must stop early with DataLengthExceedsMaximum after at
    // most the limit in bytes, and the server must see one abandoned connection.
    ASSERT_TRUE(readUpTo(2 * limit));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSURLErrorDomain");
    EXPECT_EQ(error->code, platform::NSURLErrorDataLengthExceedsMaximum);
    EXPECT_LE(consumed, limit);
    EXPECT_TRUE(server.waitFor([&] { return server.abandonedCount() == 1; }));
}

TEST_F(AppAuthFetchServerTest, LoadingFailuresComeBackUnchanged) {
    // A self-signed certificate that the default client does not trust fails with
    // ServerCertificateUntrusted, passed through unchanged.
    const auto selfSigned = makeTestCertificate({});
    const auto port = server.http().listenHttps(selfSigned);
    const auto https = contextFor({"https", "127.0.0.1", port});
    EXPECT_EQ(codeOf(fetchAndWait("ombrix-res:https://127.0.0.1:" + std::to_string(port) + "/screenshot/ok.png", https)),
              platform::NSURLErrorServerCertificateUntrusted);

    // A raw listener given empty text; the fetch to it ends as NSURLErrorNetworkConnectionLost.
    const auto closed = server.http().listenRaw("");
    const auto lost = contextFor({"http", "127.0.0.1", closed});
    EXPECT_EQ(codeOf(fetchAndWait("ombrix-res:http://127.0.0.1:" + std::to_string(closed) + "/screenshot/ok.png", lost)),
              platform::NSURLErrorNetworkConnectionLost);
}

TEST_F(AppAuthFetchServerTest, AnHttpsTargetIsSignedWithItsOwnUrl) {
    // A client trusting the test authority through additionalTrustAnchors loads the https target,
    // and the server accepts the signature made over the https URL.
    const auto authority = makeTestCertificate({.commonName = "Ombrix Test Root", .isAuthority = true});
    TemporaryPemFile anchor(authority);
    const auto port = server.http().listenHttps(makeTestCertificate({}, &authority), {authority});
    auto trusting = platform::makeHttpClient({.additionalTrustAnchors = anchor.path()});
    const auto https = contextFor({"https", "127.0.0.1", port});
    auto outcome = fetchAndWait("ombrix-res:https://127.0.0.1:" + std::to_string(port) + "/screenshot/ok.png", https, trusting);
    EXPECT_EQ(codeOf(outcome), 200);
    EXPECT_EQ(server.refusedCount(), 0u);
}

}  // namespace
