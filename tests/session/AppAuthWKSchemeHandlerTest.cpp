#include "session/AppAuthWKSchemeHandler.h"

#include "TestExamServer.h"
#include "platform/core/UrlError.h"
#include "support/ShownTextCapture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>

// The tests' view of the handler's work in flight.
struct AppAuthWKSchemeHandlerTesting {
    static std::size_t runningWorkCount(const AppAuthWKSchemeHandler& handler) { return handler.runningWorkCount(); }
};

namespace {

using namespace std::chrono_literals;
using Context = AppAuthSchemeHandler::Context;

const std::string secret = "wk-secret-93be0";
const std::string token = "wk-token-51af";

// Records every call the handler makes, in order, and checks they come on the main thread.
class RecordingTask final : public platform::UrlSchemeTask {
public:
    explicit RecordingTask(std::optional<std::string> url) : url_(std::move(url)) {}

    std::optional<platform::Url> requestUrl() const override {
        EXPECT_TRUE(platform::isMainThread());
        return url_ ? platform::Url::parse(*url_) : std::nullopt;
    }
    void didReceiveResponse(const platform::HttpResponse& response) override {
        record("response " + std::to_string(response.statusCode));
        headers = response.headers;
    }
    void didReceiveData(const std::string& data) override { record("data [" + data + "]"); }
    void didFinish() override { record("finish"); }
    void didFailWithError(const platform::Error& error) override {
        record("fail " + error.domain + " " + std::to_string(error.code));
    }

    std::vector<std::string> calls;
    platform::HttpHeaders headers;
    std::function<void(const std::string&)> onCall;

private:
    void record(const std::string& call) {
        EXPECT_TRUE(platform::isMainThread());
        calls.push_back(call);
        if (onCall) onCall(call);
    }
    std::optional<std::string> url_;
};

std::vector<std::string> completed(int status, const std::string& body) {
    return {"response " + std::to_string(status), "data [" + body + "]", "finish"};
}
std::vector<std::string> failed(std::int64_t code) { return {"fail NSURLErrorDomain " + std::to_string(code)}; }
const std::vector<std::string> nothing;

class AppAuthWKSchemeHandlerTest : public testing::Test {
protected:
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    ShownTextCapture shown{tracing};
    TestExamServer server{secret, token};
    std::optional<Context> context = Context{secret, token, {"http", "127.0.0.1", server.port()}};
    int providerCalls = 0;
    AppAuthWKSchemeHandler handler{[this] {
        EXPECT_TRUE(platform::isMainThread());
        ++providerCalls;
        return context;
    }};

    std::shared_ptr<RecordingTask> start(const std::optional<std::string>& url) {
        auto task = std::make_shared<RecordingTask>(url);
        handler.startURLSchemeTask(task);
        return task;
    }

    // Runs the main loop until every work item has ended.
    void settle() {
        ASSERT_TRUE(mainLoop.loop().runUntil([&] { return AppAuthWKSchemeHandlerTesting::runningWorkCount(handler) == 0; }, 10s));
        mainLoop.loop().runUntilIdle();
    }

    void TearDown() override {
        EXPECT_EQ(shown.placesShowing(secret), std::vector<std::string>{});
        EXPECT_EQ(shown.placesShowing(token), std::vector<std::string>{});
    }
};

TEST_F(AppAuthWKSchemeHandlerTest, EachTaskGetsExactlyOneOutcome) {
    struct Case {
        std::optional<std::string> url;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {server.schemeUrl("/screenshot/ok.png"), completed(200, "png-bytes")},
        {server.schemeUrl("/screenshot/empty.png"), completed(200, "")},
        {server.schemeUrl("/screenshot/missing.png"), completed(404, "missing")},
        {server.schemeUrl("/screenshot/broken.png"), completed(500, "broken")},
        {server.schemeUrl("/screenshot/moved.png"), failed(platform::NSURLErrorHTTPTooManyRedirects)},
        {server.schemeUrl("/screenshot/cached.png"), failed(platform::NSURLErrorHTTPTooManyRedirects)},
        {server.schemeUrl("/screenshotx"), failed(platform::NSURLErrorBadURL)},
        {"ombrix-res:https://elsewhere.example.org/screenshot/a.png", failed(platform::NSURLErrorBadURL)},
        {std::nullopt, failed(platform::NSURLErrorBadURL)},
    };
    std::vector<std::shared_ptr<RecordingTask>> tasks;
    for (const auto& c : cases) tasks.push_back(start(c.url));
    settle();
    for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i]->calls, cases[i].calls) << cases[i].url.value_or("(no URL)");
    // The response is the server's own, headers included.
    bool setCookie = false;
    for (const auto& [name, value] : tasks[0]->headers) setCookie = setCookie || name == "Set-Cookie";
    EXPECT_TRUE(setCookie);
    // Asked once per task that had a URL.
    EXPECT_EQ(providerCalls, static_cast<int>(tasks.size()) - 1);
    EXPECT_EQ(server.refusedCount(), 0u);
}

TEST_F(AppAuthWKSchemeHandlerTest, TheProviderIsAskedAnewForEveryTask) {
    context.reset();
    auto before = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    EXPECT_EQ(before->calls, failed(platform::NSURLErrorUserAuthenticationRequired));
    EXPECT_EQ(server.http().requestCount(), 0u);

    context = Context{secret, token, {"http", "127.0.0.1", server.port()}};
    auto after = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    EXPECT_EQ(after->calls, completed(200, "png-bytes"));

    // The page moved to another origin: the pinned one no longer matches.
    context = Context{secret, token, {"https", "exam.example.org", std::nullopt}};
    auto elsewhere = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    EXPECT_EQ(elsewhere->calls, failed(platform::NSURLErrorBadURL));

    // New credentials take effect with the next request: the server refuses the old token.
    context = Context{secret, "another-token", {"http", "127.0.0.1", server.port()}};
    auto renewed = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    EXPECT_EQ(renewed->calls, completed(401, "not signed"));
    EXPECT_EQ(providerCalls, 4);
}

TEST_F(AppAuthWKSchemeHandlerTest, AStopDuringTheFetchCancelsTheRequestAndDeliversNothing) {
    auto stalled = start(server.schemeUrl("/screenshot/stall.png"));
    auto other = start(server.schemeUrl("/screenshot/stall.png"));
    mainLoop.loop().runUntilIdle();
    ASSERT_TRUE(server.http().waitFor([&] { return server.http().requestCount() == 2; }));
    handler.stopURLSchemeTask(stalled);
    ASSERT_TRUE(server.http().waitFor([&] { return server.http().abandonedCount() == 1; }));
    // The cancelled fetch comes back to the main thread and is dropped there.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return AppAuthWKSchemeHandlerTesting::runningWorkCount(handler) == 1; }, 10s));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(stalled->calls, nothing);
    // The other task for the same URL is its own: still running until it is stopped too.
    EXPECT_EQ(other->calls, nothing);
    handler.stopURLSchemeTask(other);
    settle();
    EXPECT_TRUE(server.http().waitFor([&] { return server.http().abandonedCount() == 2; }));
    EXPECT_EQ(other->calls, nothing);
}

TEST_F(AppAuthWKSchemeHandlerTest, AStopBeforeTheWorkBeganSendsNothingAndAsksNothing) {
    auto task = start(server.schemeUrl("/screenshot/ok.png"));
    handler.stopURLSchemeTask(task);
    settle();
    EXPECT_EQ(task->calls, nothing);
    EXPECT_EQ(providerCalls, 0);
    EXPECT_EQ(server.http().requestCount(), 0u);
}

TEST_F(AppAuthWKSchemeHandlerTest, AStopAfterTheOutcomeChangesNothing) {
    auto task = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    handler.stopURLSchemeTask(task);
    handler.stopURLSchemeTask(task);
    settle();
    EXPECT_EQ(task->calls, completed(200, "png-bytes"));
}

TEST_F(AppAuthWKSchemeHandlerTest, TheHandlerCanBeCalledBackFromTheProviderAndFromATask) {
    // Calls out happen without the lock: a provider or task that calls the handler again
    // must not deadlock.
    std::shared_ptr<RecordingTask> selfStopping;
    std::shared_ptr<RecordingTask> followUp;
    AppAuthWKSchemeHandler* calledBack = nullptr;
    int asked = 0;
    AppAuthWKSchemeHandler reentrant{[&]() -> std::optional<Context> {
        // The first task is stopped by the web view while its context is being read.
        if (++asked == 1) calledBack->stopURLSchemeTask(selfStopping);
        return context;
    }};
    calledBack = &reentrant;

    selfStopping = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/ok.png"));
    reentrant.startURLSchemeTask(selfStopping);
    auto chaining = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/empty.png"));
    chaining->onCall = [&](const std::string& call) {
        if (call != "finish") return;
        reentrant.stopURLSchemeTask(chaining);
        followUp = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/missing.png"));
        reentrant.startURLSchemeTask(followUp);
    };
    reentrant.startURLSchemeTask(chaining);
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return followUp && AppAuthWKSchemeHandlerTesting::runningWorkCount(reentrant) == 0; }, 10s));
    mainLoop.loop().runUntilIdle();

    EXPECT_EQ(selfStopping->calls, nothing);
    EXPECT_EQ(chaining->calls, completed(200, ""));
    EXPECT_EQ(followUp->calls, completed(404, "missing"));
}

TEST_F(AppAuthWKSchemeHandlerTest, ManyTasksStoppedAtRandomMomentsGetAWholeOutcomeOrNothing) {
    std::vector<std::shared_ptr<RecordingTask>> tasks;
    for (int i = 0; i < 24; ++i) {
        tasks.push_back(start(server.schemeUrl(i % 3 == 0 ? "/screenshot/missing.png" : "/screenshot/ok.png")));
        if (i % 4 == 1) handler.stopURLSchemeTask(tasks.back());
        if (i % 5 == 2) mainLoop.loop().runUntilIdle();
        if (i % 6 == 3) handler.stopURLSchemeTask(tasks[static_cast<std::size_t>(i) - 2]);
    }
    settle();
    std::size_t whole = 0;
    for (const auto& task : tasks) {
        if (task->calls.empty()) continue;
        ++whole;
        EXPECT_TRUE(task->calls == completed(200, "png-bytes") || task->calls == completed(404, "missing"))
            << testing::PrintToString(task->calls);
    }
    EXPECT_GE(whole, 12u);
}

}  // namespace
