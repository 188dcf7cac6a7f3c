/*
 * Runs platform::HttpClient against a local TestHttpServer on 127.0.0.1. The tests cover status
 * codes, redirects, cookies, deadlines, cancellation, error mapping, data and file URLs, and
 * streamed bodies, and they end with servers that send hostile bodies, malformed answers or no
 * answer at all. send and open wrap the client's callback in a promise, so each test blocks in
 * real time for its one completion and then checks the result and what the server recorded.
 * HttpClientTest supplies a fresh server, port and default client for each test.
 * loadNetworkModules runs before the tests with short deadlines, so that loading GIO's modules
 * does not eat into them.
 */
#include "platform/core/HttpClient.h"

#include "platform/core/UrlError.h"
#include "support/HostileBodies.h"
#include "support/ResponseBodyReading.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;
using namespace std::chrono_literals;

// Many of the chunks a streamed body is read in, each byte telling where it is.
const std::string& largeBody() {
    static const std::string body = [] {
        // 3 MiB plus 17 bytes, so the body ends partway through a chunk.
        std::string bytes(3 * 1024 * 1024 + 17, '\0');
        // Byte i holds i * 7 % 251. For example, i = 40 gives 280 % 251 = 29, so a dropped or
        // reordered chunk shows up as wrong bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
        return bytes;
    }();
    return body;
}

// Maps each path to a fixed reply. /echo returns the method and body joined by a colon, so a GET
// with no body reads "GET:". /stall sets the reply's fourth field, and the stalled tests rely on
// it to hold the response open.
TestHttpServer::Reply answerByPath(const TestHttpServer::Request& request) {
    const std::string& path = request.path;
    if (path == "/large") return {200, {{"Content-Type", "application/octet-stream"}}, largeBody()};
    if (path == "/echo") return {200, {{"X-Echo", "yes"}}, request.method + ":" + request.body};
    if (path == "/missing") return {404, {}, "no such thing"};
    if (path == "/failure") return {500, {}, "it broke"};
    if (path == "/redirect") return {302, {{"Location", "/echo"}}, "moved"};
    if (path == "/not-modified") return {304, {}, ""};
    if (path == "/cookie") return {200, {{"Set-Cookie", "session=abc; Path=/"}, {"Set-Cookie", "token=evil; Path=/"}}, "set"};
    if (path == "/empty") return {200, {}, ""};
    if (path == "/stall") return {200, {}, "", true};
    return {404, {}, "unknown path"};
}

HttpRequest requestFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto url = platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    // A bad URL is already reported by EXPECT_TRUE, and dereferencing it here would then be
    // invalid, so every caller passes a URL that parses.
    return HttpRequest{.method = "GET", .url = *url, .headers = {}, .body = {}, .timeout = timeout};
}

// Sends and waits in real time for the completion, which must come exactly once.
struct Sent {
    // Held by shared_ptr, so the completion owns it too and can set it after the Sent that made it
    // is gone.
    std::shared_ptr<std::promise<Result<HttpResponse>>> promise = std::make_shared<std::promise<Result<HttpResponse>>>();
    std::future<Result<HttpResponse>> future = promise->get_future();
    // Counts every completion, so the tests can assert that a completion came exactly once.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Records whether the most recent completion ran on the thread that called send.
    std::shared_ptr<std::atomic<bool>> onCallingThread = std::make_shared<std::atomic<bool>>(false);

    Result<HttpResponse> wait() {
        // On time-out the test is marked failed but goes on, with an Unknown URL error standing in
        // for the result.
        if (future.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return platform::makeUrlError(platform::NSURLErrorUnknown);
        }
        return future.get();
    }
};

Sent send(platform::HttpClient& client, HttpRequest request, platform::CancellationToken token = {}) {
    Sent sent;
    const auto caller = std::this_thread::get_id();
    client.send(std::move(request), token,
                [promise = sent.promise, calls = sent.calls, onCaller = sent.onCallingThread, caller](Result<HttpResponse> result) {
                    *onCaller = std::this_thread::get_id() == caller;
                    // Only the first completion fills the promise, since a second set_value would
                    // throw. Later ones only raise the count.
                    if (++*calls == 1) promise->set_value(std::move(result));
                });
    return sent;
}

std::int64_t errorCode(const Result<HttpResponse>& result) {
    // 0 stands for success, so cases can compare an expected code of 0 against a success.
    if (result.ok()) return 0;
    EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
    return result.error().code;
}

// The first request of a process loads GIO's network modules (TLS, proxy resolver), which
// in an instrumented build takes longer than the short deadlines below. One request of a
// client and server of their own does that before a test lets its deadline run.
void loadNetworkModules() {
    // Answers one request for the warm-up; its own server and client keep the fixture's request
    // counts untouched.
    TestHttpServer server(answerByPath, 1);
    const auto url = "http://127.0.0.1:" + std::to_string(server.listenHttp()) + "/empty";
    EXPECT_TRUE(send(*platform::makeHttpClient(), requestFor(url)).wait().ok());
}

class HttpClientTest : public testing::Test {
protected:
    // The members are initialised in declaration order, so the server exists before listenHttp
    // gives the port. The client is destroyed before the server.
    TestHttpServer server{answerByPath};
    std::uint16_t port = server.listenHttp();
    std::shared_ptr<platform::HttpClient> client = platform::makeHttpClient();

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(HttpClientTest, EveryStatusComesBackAsAnAnswerWithItsWholeBodyAndRedirectsAreNotFollowed) {
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/echo", 200, "GET:"}, {"/missing", 404, "no such thing"}, {"/failure", 500, "it broke"},
        {"/redirect", 302, "moved"}, {"/not-modified", 304, ""}, {"/empty", 200, ""},
    };
    for (const auto& c : cases) {
        auto sent = send(*client, requestFor(url(c.path)));
        auto result = sent.wait();
        // Non-2xx statuses must come back as ok results. Only transport failures are errors.
        ASSERT_TRUE(result.ok()) << c.path << ": " << result.error().localizedDescription();
        EXPECT_EQ(result.value().statusCode, c.status) << c.path;
        EXPECT_EQ(result.value().body, c.body) << c.path;
        EXPECT_EQ(result.value().url.absoluteString(), url(c.path));
        // The completion arrives on another thread than the sender's.
        EXPECT_FALSE(*sent.onCallingThread);
        EXPECT_EQ(*sent.calls, 1);
    }
    // The 302 was not followed: one request per case, none to the Location.
    EXPECT_EQ(server.requestCount(), std::size(cases));
}

TEST_F(HttpClientTest, TheRequestGoesOutAsGivenAndServerCookiesAreNeverSentBack) {
    auto post = requestFor(url("/echo"));
    post.method = "POST";
    post.body = "payload";
    post.headers = {{"Cookie", "token=abc"}, {"X-App-Auth", "code"}, {"X-App-Timestamp", "1700000000"}};
    auto answer = send(*client, post).wait();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value().body, "POST:payload");
    bool echoed = false;
    // Response headers come back as name and value pairs, scanned here for the server's X-Echo.
    for (const auto& [name, value] : answer.value().headers) echoed = echoed || (name == "X-Echo" && value == "yes");
    EXPECT_TRUE(echoed);

    ASSERT_TRUE(send(*client, requestFor(url("/cookie"))).wait().ok());
    auto again = requestFor(url("/echo"));
    again.headers = {{"Cookie", "token=abc"}};
    ASSERT_TRUE(send(*client, again).wait().ok());
    ASSERT_TRUE(send(*client, requestFor(url("/echo"))).wait().ok());

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "payload");
    std::vector<std::string> order;
    for (const auto& [name, value] : seen[0].headers) {
        // Picks Cookie and the X-App- headers out of everything the client added, to check that
        // they were sent in the order given.
        if (name == "Cookie" || name.rfind("X-App-", 0) == 0) order.push_back(name + "=" + value);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Cookie=token=abc", "X-App-Auth=code", "X-App-Timestamp=1700000000"}));
    // seen[2] carries only the caller's own Cookie, with nothing from the earlier Set-Cookie reply
    // merged in. seen[3] has none, because the default client keeps no cookies.
    EXPECT_EQ(seen[2].header("Cookie"), "token=abc");
    EXPECT_EQ(seen[3].header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, TheDeadlineCoversTheWholeRequestAndEndsItOnTheServerToo) {
    loadNetworkModules();
    const auto start = std::chrono::steady_clock::now();
    // /stall never finishes, so only the 300 ms deadline ends the request.
    auto result = send(*client, requestFor(url("/stall"), 300ms)).wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errorCode(result), platform::NSURLErrorTimedOut);
    EXPECT_EQ(result.error().localizedDescription(), "The request timed out.");
    EXPECT_GE(elapsed, 300ms);
    // The upper bound catches a deadline that was ignored and then ended by some much later limit.
    EXPECT_LT(elapsed, 5s);
    // abandonedCount is polled because the server may notice the closed connection only after the
    // client has completed.
    EXPECT_TRUE(server.waitFor([&] { return server.abandonedCount() == 1; }));
}

TEST_F(HttpClientTest, CancellingTheTokenCancelsTheRequestUnderWay) {
    platform::CancellationToken token;
    auto sent = send(*client, requestFor(url("/stall")), token);
    // Cancelling only once the server holds the request tests cancelling work that is under way,
    // not work that was never sent.
    ASSERT_TRUE(server.waitFor([&] { return server.requestCount() == 1; }));
    token.cancel();
    auto result = sent.wait();
    EXPECT_EQ(errorCode(result), platform::NSURLErrorCancelled);
    EXPECT_TRUE(server.waitFor([&] { return server.abandonedCount() == 1; }));
    token.cancel();
    std::this_thread::sleep_for(50ms);  // a second cancel must not complete again
    EXPECT_EQ(*sent.calls, 1);
}

TEST_F(HttpClientTest, ATokenCancelledBeforehandSendsNothing) {
    platform::CancellationToken token;
    token.cancel();
    // The /empty request that follows gives a count of 1 that belongs to it alone, which proves
    // the cancelled request reached no server.
    EXPECT_EQ(errorCode(send(*client, requestFor(url("/echo")), token).wait()), platform::NSURLErrorCancelled);
    ASSERT_TRUE(send(*client, requestFor(url("/empty"))).wait().ok());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, AHeaderValueWithALineBreakFailsTheRequestWithoutSendingIt) {
    auto request = requestFor(url("/echo"));
    request.headers = {{"Cookie", "token=abc\r\nX-Injected: 1"}};
    auto result = send(*client, request).wait();
    EXPECT_EQ(errorCode(result), platform::NSURLErrorUnknown);
    // As above, a count of 1 shows that the header with the CR LF never went out.
    ASSERT_TRUE(send(*client, requestFor(url("/empty"))).wait().ok());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, NetworkFailuresBecomeTheirUrlErrors) {
    const auto closing = server.listenRaw("");
    const auto garbage = server.listenRaw("this is not HTTP at all\r\n\r\n");
    // The server is destroyed when the lambda returns, so its port is left with nobody listening.
    const auto refusing = [] {
        // A port that was just free and has nobody listening.
        TestHttpServer vanished([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
        return vanished.listenHttp();
    }();
    struct Case {
        std::string url;
        std::int64_t code;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(refusing) + "/", platform::NSURLErrorCannotConnectToHost},
        {"http://127.0.0.1:" + std::to_string(closing) + "/", platform::NSURLErrorNetworkConnectionLost},
        {"http://127.0.0.1:" + std::to_string(garbage) + "/", platform::NSURLErrorBadServerResponse},
        {"ftp://127.0.0.1/file", platform::NSURLErrorUnsupportedURL},
        {"http:/no-host", platform::NSURLErrorBadURL},
    };
    for (const auto& c : cases) {
        auto result = send(*client, requestFor(c.url)).wait();
        EXPECT_EQ(errorCode(result), c.code) << c.url;
        if (!result.ok()) {
            EXPECT_EQ(result.error().description, platform::urlErrorDescription(c.code));
            // Each error carries the failing URL exactly as the request gave it.
            EXPECT_EQ(result.error().userInfo.at("NSErrorFailingURLStringKey"), c.url);
        }
    }
}

TEST_F(HttpClientTest, DroppingTheClientCompletesWhatIsUnderWayOnceWithCancelled) {
    auto sent = send(*client, requestFor(url("/stall")));
    ASSERT_TRUE(server.waitFor([&] { return server.requestCount() == 1; }));
    // The fixture's shared_ptr is the only owner the test holds.
    client.reset();
    EXPECT_EQ(errorCode(sent.wait()), platform::NSURLErrorCancelled);
    EXPECT_EQ(*sent.calls, 1);
}

TEST_F(HttpClientTest, TheLastOwnerMayLetGoInsideACompletion) {
    std::promise<int> done;
    // Taken before the move, because client is null once it has been moved into the completion.
    auto* raw = client.get();
    raw->send(requestFor(url("/echo")), {}, [owner = std::move(client), &done](Result<HttpResponse> result) mutable {
        // Drops the last owner the test holds while the client is still inside its own callback.
        owner.reset();
        done.set_value(result.ok() ? result.value().statusCode : -1);
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), 200);
}

}  // namespace

namespace {

// Builds a client with just these two options changed from their defaults.
std::shared_ptr<platform::HttpClient> clientWith(bool followRedirects, bool keepCookies) {
    platform::HttpClientOptions options;
    options.followRedirects = followRedirects;
    options.keepCookies = keepCookies;
    return platform::makeHttpClient(options);
}

class HttpClientOptionsTest : public HttpClientTest {};

TEST_F(HttpClientOptionsTest, AFollowingClientAnswersWithTheFinalResponseAndItsUrl) {
    auto following = clientWith(true, false);
    auto post = requestFor(url("/redirect"));
    post.method = "POST";
    auto answer = send(*following, post).wait();
    ASSERT_TRUE(answer.ok()) << answer.error().localizedDescription();
    // A 302 to a POST turns into a GET of the new location, as browsers do.
    EXPECT_EQ(answer.value().statusCode, 200);
    EXPECT_EQ(answer.value().body, "GET:");
    EXPECT_EQ(answer.value().url.absoluteString(), url("/echo"));
    // Two requests reached the server: the POST to /redirect and the GET to /echo.
    ASSERT_EQ(server.requestCount(), 2u);

    // Without a redirect the response keeps the URL as it was asked.
    auto plain = send(*following, requestFor(url("/missing"))).wait();
    ASSERT_TRUE(plain.ok());
    // The final URL changes only when a redirect was followed.
    EXPECT_EQ(plain.value().url.absoluteString(), url("/missing"));
}

TEST_F(HttpClientOptionsTest, AClientKeepingCookiesSendsThemBackAndAnotherClientDoesNot) {
    auto keeping = clientWith(false, true);
    ASSERT_TRUE(send(*keeping, requestFor(url("/cookie"))).wait().ok());
    ASSERT_TRUE(send(*keeping, requestFor(url("/echo"))).wait().ok());
    // The jar belongs to the client: a second client starts empty.
    auto other = clientWith(false, true);
    ASSERT_TRUE(send(*other, requestFor(url("/echo"))).wait().ok());

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_TRUE(seen[1].header("Cookie").has_value());
    // Both cookies from /cookie come back, including the one named token, and no Cookie header was
    // given by the caller.
    EXPECT_NE(seen[1].header("Cookie")->find("session=abc"), std::string::npos);
    EXPECT_NE(seen[1].header("Cookie")->find("token=evil"), std::string::npos);
    EXPECT_EQ(seen[2].header("Cookie"), std::nullopt);
}

TEST_F(HttpClientOptionsTest, DataUrlsAnswerWithoutAnHttpStatusAndFileUrlsAreRefused) {
    auto text = send(*client, requestFor("data:text/plain;charset=utf-8,hello%20there")).wait();
    ASSERT_TRUE(text.ok()) << text.error().localizedDescription();
    // A data URL has no HTTP exchange, so statusCode stays 0 and the only header is the media type
    // from the URL.
    EXPECT_EQ(text.value().statusCode, 0);
    EXPECT_EQ(text.value().body, "hello there");
    ASSERT_EQ(text.value().headers.size(), 1u);
    EXPECT_EQ(text.value().headers[0].first, "Content-Type");
    EXPECT_EQ(text.value().headers[0].second, "text/plain;charset=utf-8");

    auto base64 = send(*client, requestFor("data:application/octet-stream;base64,AAEC")).wait();
    ASSERT_TRUE(base64.ok());
    // The base64 payload must come back as exactly these three bytes, including the zero byte.
    EXPECT_EQ(base64.value().body, std::string("\0\1\2", 3));

    // A local file is never read, whether it exists or not.
    for (const char* local : {"file:///etc/hostname", "file:///no/such/file", "FILE:///etc/passwd"}) {
        EXPECT_EQ(errorCode(send(*client, requestFor(local)).wait()), platform::NSURLErrorUnsupportedURL) << local;
    }
    // Neither data nor file URLs may reach the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

// A client that follows redirects: 307 and 308 keep the method and the body, and a
// loop of redirects ends in an error instead of running on.
TEST(HttpClientRedirectTest, AClientAskedToFollowRedirectsKeepsMethodAndBodyOn307And308) {
    TestHttpServer server([](const TestHttpServer::Request& request) -> TestHttpServer::Reply {
        if (request.path == "/temporary") return {307, {{"Location", "/echo"}}, "moved"};
        if (request.path == "/permanent") return {308, {{"Location", "/temporary"}}, "moved"};
        if (request.path == "/loop") return {307, {{"Location", "/loop"}}, "again"};
        if (request.path == "/echo") return {200, {}, request.method + ":" + request.body};
        return {404, {}, ""};
    });
    const auto port = server.listenHttp();
    platform::HttpClientOptions options;
    options.followRedirects = true;
    auto client = platform::makeHttpClient(options);
    const auto url = [port](const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; };

    for (const char* path : {"/temporary", "/permanent"}) {
        auto post = requestFor(url(path));
        post.method = "POST";
        // The explicit length keeps the zero byte, which a plain string literal would cut off, so
        // the forwarded body must survive it.
        post.body = std::string("spans\0of", 8);
        post.headers = {{"Content-Type", "application/x-protobuf"}};
        auto result = send(*client, post).wait();
        ASSERT_TRUE(result.ok()) << path << ": " << result.error().localizedDescription();
        EXPECT_EQ(result.value().statusCode, 200) << path;
        EXPECT_EQ(result.value().body, "POST:" + post.body) << path;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // Requests 0 and 1 are /temporary then /echo. Requests 2, 3 and 4 are /permanent, /temporary
    // and /echo, so index 4 is the last /echo, and it still carries the Content-Type.
    EXPECT_EQ(requests[4].path, "/echo");
    EXPECT_EQ(requests[4].header("Content-Type"), "application/x-protobuf");

    EXPECT_EQ(errorCode(send(*client, requestFor(url("/loop"))).wait()), platform::NSURLErrorHTTPTooManyRedirects);
    auto loop = requestFor(url("/loop"));
    loop.method = "POST";
    loop.body = "spans";
    EXPECT_EQ(errorCode(send(*client, loop).wait()), platform::NSURLErrorHTTPTooManyRedirects);
    // After the five requests above, the two /loop sends may add at most 21 requests each, 47 in
    // all.
    EXPECT_LE(server.requestCount(), 5u + 2u * 21u);
}

// Streamed answers: the headers come first, the body behind them as it arrives.
struct Opened {
    std::shared_ptr<std::promise<Result<platform::HttpStreamedResponse>>> promise =
        std::make_shared<std::promise<Result<platform::HttpStreamedResponse>>>();

    Result<platform::HttpStreamedResponse> wait() {
        // get_future may be called only once, so each Opened is waited on a single time.
        auto future = promise->get_future();
        if (future.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return platform::makeUrlError(platform::NSURLErrorUnknown);
        }
        return future.get();
    }
};

Opened open(platform::HttpClient& client, HttpRequest request, platform::CancellationToken token = {}) {
    Opened opened;
    client.open(std::move(request), token, [promise = opened.promise](Result<platform::HttpStreamedResponse> result) {
        promise->set_value(std::move(result));
    });
    return opened;
}

TEST_F(HttpClientTest, AnOpenedAnswerComesAtItsHeadersAndItsBodyFollowsWholeAndInOrder) {
    // The stalled answer never ends, yet its headers and first bytes are there.
    auto stalled = open(*client, requestFor(url("/stall"))).wait();
    ASSERT_TRUE(stalled.ok());
    EXPECT_EQ(stalled.value().response.statusCode, 200);
    char first[1];
    // The read is polled through waitFor, so the test passes once the first byte of the unending
    // body arrives.
    EXPECT_TRUE(server.waitFor([&] { return stalled.value().body->read(first, 1).kind == platform::ResponseBody::Read::Kind::Bytes; }));

    // A body larger than what is held back arrives whole, read slowly or not.
    auto large = open(*client, requestFor(url("/large"))).wait();
    ASSERT_TRUE(large.ok());
    // A streamed answer leaves response.body empty; its bytes come only through body.
    EXPECT_TRUE(large.value().response.body.empty());
    // The pause lets the client stop with a full buffer, which tests that reading resumes it
    // without losing or reordering bytes.
    std::this_thread::sleep_for(100ms);  // the client fills the body and waits for room
    const WholeBody whole = readWholeBody(*large.value().body);
    EXPECT_FALSE(whole.error);
    EXPECT_TRUE(whole.bytes == largeBody()) << whole.bytes.size() << " bytes";

    // Statuses come as they are; an empty body just ends.
    auto missing = open(*client, requestFor(url("/missing"))).wait();
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value().response.statusCode, 404);
    EXPECT_EQ(readWholeBody(*missing.value().body).bytes, "no such thing");
    auto empty = open(*client, requestFor(url("/empty"))).wait();
    ASSERT_TRUE(empty.ok());
    const WholeBody nothing = readWholeBody(*empty.value().body);
    EXPECT_EQ(nothing.bytes, "");
    EXPECT_FALSE(nothing.error);
}

TEST_F(HttpClientTest, AStreamedBodyBreaksOffAtTheDeadlineTheTokenOrItsReadersCancel) {
    enum class Ending { Deadline, Token, Reader, ReaderLetsGo };
    struct Case {
        Ending ending;
        std::int64_t error;
    };
    // ReaderLetsGo drops the body unread, so its error code 0 is never checked. Only the server's
    // count of abandoned requests is.
    const Case cases[] = {{Ending::Deadline, platform::NSURLErrorTimedOut},
                          {Ending::Token, platform::NSURLErrorCancelled},
                          {Ending::Reader, platform::NSURLErrorCancelled},
                          {Ending::ReaderLetsGo, 0}};
    loadNetworkModules();
    // The server's count of abandoned requests only grows, so each case waits for one more than
    // the previous total.
    std::size_t abandoned = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        platform::CancellationToken token;
        auto opened = open(*client, requestFor(url("/stall"), c.ending == Ending::Deadline ? 300ms : 10s), token).wait();
        ASSERT_TRUE(opened.ok());
        auto body = std::move(opened.value().body);
        if (c.ending == Ending::Token) token.cancel();
        if (c.ending == Ending::Reader) body->cancel();
        // Dropping the body must also end the request on the server, which the count below checks.
        if (c.ending == Ending::ReaderLetsGo) body.reset();
        if (body) {
            const WholeBody whole = readWholeBody(*body);
            ASSERT_TRUE(whole.error);
            EXPECT_EQ(whole.error->code, c.error);
        }
        EXPECT_TRUE(server.waitFor([&] { return server.abandonedCount() == abandoned + 1; }));
        abandoned = server.abandonedCount();
    }
}

}  // namespace

// What a hostile server sends and how many requests it leaves hanging.
namespace {

constexpr std::size_t bombExpansion = std::size_t{2} << 30;  // 2 GiB of zeros in about 2 MiB
// 48 MiB (50331648 bytes), the most the process may grow while any case runs.
constexpr std::size_t memoryLimit = 48u << 20;

TEST(HttpClientHostileServerTest, ABodyLetGoAtTheHeadersIsNeverReadWhateverItsSizeOrStatus) {
    struct Case {
        const char* what;
        int status;
        bool bomb;
        bool following;
    };
    const Case cases[] = {
        {"gzip bomb", 200, true, false},        {"endless chunked body", 200, false, false},
        {"401 with a gzip bomb", 401, true, false}, {"401 with an endless body", 401, false, false},
        {"421 with an endless body", 421, false, false}, {"500 with a gzip bomb", 500, true, true},
        {"302 with an endless body, followed", 302, false, true},
        {"307 with a gzip bomb, followed", 307, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer server([&c](const TestHttpServer::Request& request) -> TestHttpServer::Reply {
            if (request.path == "/end") return {204, {}, ""};
            // Every reply names /end as its Location. Only the followed 302 and 307 cases go
            // there, where the answer is 204.
            TestHttpServer::Reply reply{c.status, {{"Location", "/end"}}, ""};
            if (c.bomb) {
                reply.headers.emplace_back("Content-Encoding", "gzip");
                reply.headers.emplace_back("Content-Length", std::to_string(gzipBombSize(bombExpansion)));
            }
            // The body source runs past the memory limit, so reading any real part of it would
            // show up as growth.
            reply.bodySource = endingPast(memoryLimit, c.bomb ? gzipBomb(bombExpansion) : endlessBody());
            return reply;
        });
        const auto port = server.listenHttp();
        auto client = clientWith(c.following, false);
        ResidentGrowthWatch watch;
        auto request = requestFor("http://127.0.0.1:" + std::to_string(port) + "/answer");
        request.method = "POST";
        request.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
        std::promise<int> status;
        client->open(request, {}, [&status](Result<platform::HttpStreamedResponse> opened) {
            if (!opened.ok()) return status.set_value(static_cast<int>(opened.error().code));
            // The body is dropped at the headers, so nothing beyond what the client has already
            // buffered may be read.
            opened.value().body.reset();
            status.set_value(opened.value().response.statusCode);
        });
        auto future = status.get_future();
        ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
        // The 500 case has following set, but 500 is no redirect, so it ends at the first answer.
        const bool followed = c.following && (c.status == 302 || c.status == 307);
        EXPECT_EQ(future.get(), followed ? 204 : c.status);
        EXPECT_TRUE(server.waitFor([&] { return server.requestCount() == (followed ? 2u : 1u); }));
        // The client is destroyed before the growth is measured, so teardown counts towards the
        // peak.
        client.reset();
        EXPECT_LT(watch.peakGrowth(), memoryLimit) << watch.peakGrowth() / 1024 << " KiB";
        std::printf("%s: the process grew by at most %zu KiB\n", c.what, watch.peakGrowth() / 1024);
    }
}

}  // namespace

namespace {

TEST(HttpClientHostileServerTest, ARedirectToAnythingButHttpOrHttpsIsABadAnswerWhateverItsCodeAndMethod) {
    TestHttpServer server([](const TestHttpServer::Request& request) -> TestHttpServer::Reply {
        // "/<code>?<target>"
        return {std::stoi(request.path.substr(1)), {{"Location", request.query.value_or("")}}, "moved"};
    });
    const auto port = server.listenHttp();
    auto client = clientWith(true, false);
    std::size_t sent = 0;
    for (int code : {301, 302, 303, 307, 308}) {
        for (const char* target : {"data:text/plain,exam", "file:///etc/hostname", "ftp://127.0.0.1/exam", "about:blank",
                                   "javascript:void(0)", "http:no-host"}) {
            for (const char* method : {"GET", "POST"}) {
                SCOPED_TRACE(std::to_string(code) + " " + method + " to " + target);
                // 5 codes, 6 targets and 2 methods make 60 requests, each counted in sent.
                auto request = requestFor("http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(code) + "?" + target);
                request.method = method;
                request.body = method == std::string("POST") ? "body" : "";
                auto result = send(*client, request).wait();
                EXPECT_EQ(errorCode(result), platform::NSURLErrorBadServerResponse);
                ++sent;
            }
        }
    }
    // Nothing went anywhere but to the server that redirected.
    EXPECT_EQ(server.requestCount(), sent);
}

// Requests whose server never answers hold a connection each until their deadline; the
// host's other requests get connections of their own, and a request that waits for one
// has its deadline counted only from when it goes out.
TEST(HttpClientHostileServerTest, StalledRequestsHoldUpNoOtherRequestToTheirHost) {
    TestHttpServer server([](const TestHttpServer::Request& request) -> TestHttpServer::Reply {
        TestHttpServer::Reply reply{200, {}, "answered"};
        reply.silent = request.path == "/silent";
        return reply;
    });
    const auto port = server.listenHttp();
    const auto url = [port](const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
    auto client = platform::makeHttpClient();
    loadNetworkModules();

    // Two stalled, then a third: answered at once, long before the stalled ones end.
    std::vector<Sent> stalled;
    // The 20 s deadlines keep these two open through the whole first phase.
    for (int i = 0; i < 2; ++i) stalled.push_back(send(*client, requestFor(url("/silent"), 20s)));
    ASSERT_TRUE(server.waitFor([&] { return server.requestCount() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    auto third = send(*client, requestFor(url("/answer"), 10s)).wait();
    const auto latency = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(third.ok()) << third.error().localizedDescription();
    EXPECT_EQ(third.value().body, "answered");
    // 2 s is far below the 20 s the stalled requests hold their connections.
    EXPECT_LT(latency, 2s);
    std::printf("beside two stalled requests, the third was answered in %.0f ms\n",
                std::chrono::duration<double, std::milli>(latency).count());
    // Four more fill the host's six connections: the seventh waits for one. Its own
    // time-out is shorter than theirs, yet it is answered once a stalled one gives up.
    for (int i = 0; i < 4; ++i) stalled.push_back(send(*client, requestFor(url("/silent"), 3s)));
    // Two stalled, the answered third and four more stalled make 7 requests received.
    ASSERT_TRUE(server.waitFor([&] { return server.requestCount() == 7; }));
    auto seventh = send(*client, requestFor(url("/answer"), 1500ms)).wait();
    ASSERT_TRUE(seventh.ok()) << seventh.error().localizedDescription();
    EXPECT_EQ(seventh.value().body, "answered");
    // At least one stalled request must have been given up before the seventh got a connection.
    EXPECT_GE(server.abandonedCount(), 1u);
    client.reset();
    // Every stalled request must end with some error, whether from its deadline or from the client
    // being destroyed.
    for (auto& request : stalled) EXPECT_NE(errorCode(request.wait()), 0);
}

// A malformed answer is a bad answer or a lost connection, whether the server then ends
// TLS cleanly or just drops the connection: a failure to read after the handshake is no
// certificate problem.
TEST(HttpClientHostileServerTest, AMalformedAnswerIsNoSecureConnectionFailureHoweverTheServerCloses) {
    const TestCertificate certificate = makeTestCertificate({});
    TemporaryPemFile trusted(certificate);
    // The certificate's PEM file is passed as an extra trust anchor, so the handshake with the
    // test server succeeds and only the answer is at fault.
    auto client = platform::makeHttpClient({.additionalTrustAnchors = trusted.path()});
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"4096 bytes of garbage", std::string(4096, '\x9c')},
        {"no status line", "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nexam"},
        {"a 199 answer", "HTTP/1.1 199 Early\r\nContent-Length: 0\r\n\r\n"},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Slot 0 holds the code seen with a clean TLS close, and slot 1 the code seen with an
        // unclean one.
        std::int64_t codes[2] = {};
        for (bool closeNotify : {true, false}) {
            const auto port = server.listenRawHttps(certificate, c.bytes, closeNotify);
            auto result = send(*client, requestFor("https://127.0.0.1:" + std::to_string(port) + "/")).wait();
            codes[closeNotify ? 0 : 1] = errorCode(result);
            if (!result.ok()) std::printf("%s, %s close: %s\n", c.what, closeNotify ? "clean" : "unclean",
                                          result.error().userInfo.at("NSDebugDescription").c_str());
        }
        for (std::int64_t code : codes) {
            // Either code is accepted, but never a secure-connection failure, because the
            // handshake succeeded.
            EXPECT_TRUE(code == platform::NSURLErrorNetworkConnectionLost || code == platform::NSURLErrorBadServerResponse)
                << code;
        }
    }
    // A server that does not speak TLS at all still fails the secure connection.
    const auto plain = server.listenGreeting("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(errorCode(send(*client, requestFor("https://127.0.0.1:" + std::to_string(plain) + "/")).wait()),
              platform::NSURLErrorSecureConnectionFailed);
}

}  // namespace
