/*
 * Runs AppAuthWKSchemeHandler against a local TestExamServer on a manual main loop, with
 * RecordingTask standing in for the web view's scheme tasks. Each test starts tasks through start,
 * may stop some through stop, and then calls settle. settle runs the loop until no handler work is
 * running and every task that was not stopped has finished or failed. The recorded calls are then
 * compared with the completed, failed and nothing sequences. The provider lambda counts each
 * request for the Context, and TearDown checks the trace capture so that neither credential string
 * was shown anywhere.
 */
#include "session/AppAuthWKSchemeHandler.h"

#include "TestExamServer.h"
#include "platform/core/UrlError.h"
#include "support/ShownTextCapture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

// The tests' view of the handler's work in flight.
struct AppAuthWKSchemeHandlerTesting {
    // Forwards the handler's count of work still in flight, which settle and the reentrancy test
    // poll before judging the tasks' outcomes.
    static std::size_t runningWorkCount(const AppAuthWKSchemeHandler& handler) { return handler.runningWorkCount(); }
};

namespace {

using namespace std::chrono_literals;
using Context = AppAuthSchemeHandler::Context;

// Both values are given to the server and to the Context; TearDown fails the test if either one
// appears in any captured shown text.
const std::string secret = "wk-secret-93be0";
const std::string token = "wk-token-51af";

// Records every call the handler makes, in order, and checks they come on the main thread.
class RecordingTask final : public platform::UrlSchemeTask {
public:
    // A task built without a URL makes requestUrl return nothing, the case that must fail with a
    // bad-URL error.
    explicit RecordingTask(std::optional<std::string> url) : url_(std::move(url)) {}

    std::optional<platform::Url> requestUrl() const override {
        EXPECT_TRUE(platform::isMainThread());
        return url_ ? platform::Url::parse(*url_) : std::nullopt;
    }
    void didReceiveResponse(const platform::HttpResponse& response) override {
        record("response " + std::to_string(response.statusCode));
        // Kept so a test can check that the server's own headers reach the task unchanged.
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
    // Every callback goes through here, so each one gets the main-thread check and its place in
    // calls, and each reaches onCall. The hook runs after the call is recorded, so a hook that
    // reacts to "finish" already sees it listed.
    void record(const std::string& call) {
        EXPECT_TRUE(platform::isMainThread());
        calls.push_back(call);
        if (onCall) onCall(call);
    }
    std::optional<std::string> url_;
};

// The whole success sequence: one response with its status, one data call with the full body, then
// finish. An empty body still gives a data call, written as "data []".
std::vector<std::string> completed(int status, const std::string& body) {
    return {"response " + std::to_string(status), "data [" + body + "]", "finish"};
}
// A failure is a single fail call with nothing before it; for example, code C is recorded as "fail
// NSURLErrorDomain C".
std::vector<std::string> failed(std::int64_t code) { return {"fail NSURLErrorDomain " + std::to_string(code)}; }
const std::vector<std::string> nothing;

class AppAuthWKSchemeHandlerTest : public testing::Test {
protected:
    // Members are built in order, so the loop, tracing, capture, server and context all exist
    // before the handler, and the handler is destroyed first.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    ShownTextCapture shown{tracing};
    TestExamServer server{secret, token};
    std::optional<Context> context = Context{secret, token, {"http", "127.0.0.1", server.port()}};
    int providerCalls = 0;
    // The handler asks this provider on the main thread for each task it serves. The provider
    // returns the current value of context, so a change made by a test applies to the next task.
    AppAuthWKSchemeHandler handler{[this] {
        EXPECT_TRUE(platform::isMainThread());
        ++providerCalls;
        return context;
    }};

    // Keeping the task in started makes settle wait for its outcome, and also holds the task alive
    // until the test ends.
    std::shared_ptr<RecordingTask> start(const std::optional<std::string>& url) {
        auto task = std::make_shared<RecordingTask>(url);
        handler.startURLSchemeTask(task);
        started.push_back(task);
        return task;
    }

    // Marking the task as stopped tells settle not to wait for an outcome that the stop may have
    // cut off.
    void stop(const std::shared_ptr<RecordingTask>& task) {
        handler.stopURLSchemeTask(task);
        stopped.insert(task.get());
    }

    // Runs the main loop until every work item has ended and every task not stopped has
    // had its whole outcome (the body arrives after the response).
    void settle() {
        // An empty call list counts as ended only together with the outer check that no work is
        // running, so a task whose work is still in flight keeps the loop going.
        auto ended = [&](const RecordingTask& task) {
            return stopped.contains(&task) || task.calls.empty() || task.calls.back() == "finish" ||
                   task.calls.back().starts_with("fail");
        };
        ASSERT_TRUE(mainLoop.loop().runUntil(
            [&] {
                if (AppAuthWKSchemeHandlerTesting::runningWorkCount(handler) != 0) return false;
                return std::all_of(started.begin(), started.end(), [&](const auto& task) { return ended(*task); });
            },
            10s));
        // Drains main-loop callbacks that were queued as the condition became true, so a late
        // extra call would still be recorded before the checks run.
        mainLoop.loop().runUntilIdle();
    }

    std::vector<std::shared_ptr<RecordingTask>> started;
    std::set<const RecordingTask*> stopped;

    // Every test must leave the secret and the token out of everything the shown-text capture saw.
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
    // Both moved.png and cached.png fail with too-many-redirects instead of being followed. A path
    // that only starts with the screenshot prefix fails as a bad URL, as do a wrapped URL on
    // another origin and a task with no URL.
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
    // Set-Cookie comes from the server, so finding it in the first task's headers shows that the
    // handler passes the server's headers on.
    for (const auto& [name, value] : tasks[0]->headers) setCookie = setCookie || name == "Set-Cookie";
    EXPECT_TRUE(setCookie);
    // Asked once per task that had a URL.
    EXPECT_EQ(providerCalls, static_cast<int>(tasks.size()) - 1);
    // The server refused none of the requests, so every request that reached it carried
    // credentials it accepted.
    EXPECT_EQ(server.refusedCount(), 0u);
}

TEST_F(AppAuthWKSchemeHandlerTest, TheProviderIsAskedAnewForEveryTask) {
    // With no context, the task fails as needing authentication before any request is made.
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
    // The task's URL targets the server's port, but the new pinned origin is an https host, so the
    // handler treats the URL as bad.
    EXPECT_EQ(elsewhere->calls, failed(platform::NSURLErrorBadURL));

    // New credentials take effect with the next request: the server refuses the old token.
    context = Context{secret, "another-token", {"http", "127.0.0.1", server.port()}};
    auto renewed = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    EXPECT_EQ(renewed->calls, completed(401, "not signed"));
    // One provider call for each of the four tasks, so no earlier context is reused.
    EXPECT_EQ(providerCalls, 4);
}

// The stalled answer has its headers at once and a body that never ends: the task gets
// the response, and its stop cancels the body still arriving.
TEST_F(AppAuthWKSchemeHandlerTest, AStopWhileTheBodyArrivesCancelsTheRequestAndDeliversNothingMore) {
    // Both tasks ask for the same stalling URL, and each gets its own request.
    auto stalled = start(server.schemeUrl("/screenshot/stall.png"));
    auto other = start(server.schemeUrl("/screenshot/stall.png"));
    const std::vector<std::string> responded{"response 200"};
    // Waits until each task has had its response and nothing else; the body never ends, so neither
    // can finish.
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return stalled->calls == responded && other->calls == responded; }, 10s));
    stop(stalled);
    // The server sees its connection abandoned, so the stop cancelled the request itself and did
    // more than mute the task.
    ASSERT_TRUE(server.http().waitFor([&] { return server.http().abandonedCount() == 1; }));
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(stalled->calls, responded);
    // The other task for the same URL is its own: still streaming until it is stopped too.
    EXPECT_EQ(server.http().abandonedCount(), 1u);
    // Only the second stop abandons the second connection; the first stop did not touch it.
    stop(other);
    settle();
    // The connection is abandoned on the server's side, so this waits on the server rather than on
    // the main loop.
    EXPECT_TRUE(server.http().waitFor([&] { return server.http().abandonedCount() == 2; }));
    EXPECT_EQ(other->calls, responded);
}

TEST_F(AppAuthWKSchemeHandlerTest, AStopBeforeTheWorkBeganSendsNothingAndAsksNothing) {
    // The work is only queued until the loop runs, so the stop comes before the handler has read
    // the URL or asked the provider.
    auto task = start(server.schemeUrl("/screenshot/ok.png"));
    stop(task);
    settle();
    EXPECT_EQ(task->calls, nothing);
    EXPECT_EQ(providerCalls, 0);
    EXPECT_EQ(server.http().requestCount(), 0u);
}

TEST_F(AppAuthWKSchemeHandlerTest, AStopAfterTheOutcomeChangesNothing) {
    auto task = start(server.schemeUrl("/screenshot/ok.png"));
    settle();
    // Two stops after finish must add no fail call and no other call.
    handler.stopURLSchemeTask(task);
    handler.stopURLSchemeTask(task);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(task->calls, completed(200, "png-bytes"));
}

TEST_F(AppAuthWKSchemeHandlerTest, TheHandlerCanBeCalledBackFromTheProviderAndFromATask) {
    // Calls out happen without the lock: a provider or task that calls the handler again
    // must not deadlock.
    std::shared_ptr<RecordingTask> selfStopping;
    std::shared_ptr<RecordingTask> followUp;
    // Set once the handler exists, because the provider must call back into the handler that owns
    // it.
    AppAuthWKSchemeHandler* calledBack = nullptr;
    int asked = 0;
    // The first task is stopped from inside this provider while the handler is asking for its
    // context. That task must then get nothing, even though a context is still returned.
    AppAuthWKSchemeHandler reentrant{[&]() -> std::optional<Context> {
        // The first task is stopped by the web view while its context is being read.
        if (++asked == 1) calledBack->stopURLSchemeTask(selfStopping);
        return context;
    }};
    calledBack = &reentrant;

    selfStopping = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/ok.png"));
    reentrant.startURLSchemeTask(selfStopping);
    auto chaining = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/empty.png"));
    // On finish, the task stops itself and starts a new task, all from inside a callback of the
    // handler.
    chaining->onCall = [&](const std::string& call) {
        if (call != "finish") return;
        reentrant.stopURLSchemeTask(chaining);
        followUp = std::make_shared<RecordingTask>(server.schemeUrl("/screenshot/missing.png"));
        reentrant.startURLSchemeTask(followUp);
    };
    reentrant.startURLSchemeTask(chaining);
    // The follow-up task only exists once chaining has finished, so this waits for it to exist, to
    // finish, and for all work to end.
    ASSERT_TRUE(mainLoop.loop().runUntil(
        [&] {
            return followUp && AppAuthWKSchemeHandlerTesting::runningWorkCount(reentrant) == 0 && !followUp->calls.empty() &&
                   followUp->calls.back() == "finish";
        },
        10s));
    mainLoop.loop().runUntilIdle();

    EXPECT_EQ(selfStopping->calls, nothing);
    EXPECT_EQ(chaining->calls, completed(200, ""));
    EXPECT_EQ(followUp->calls, completed(404, "missing"));
}

TEST_F(AppAuthWKSchemeHandlerTest, ManyTasksStoppedAtRandomMomentsGetAWholeOutcomeOrNothing) {
    std::vector<std::shared_ptr<RecordingTask>> tasks;
    // 24 tasks, and every third one (i = 0, 3, …, 21) asks for the missing image. The three rules
    // below mix stops right after start, loop runs that let some work begin, and later stops.
    for (int i = 0; i < 24; ++i) {
        tasks.push_back(start(server.schemeUrl(i % 3 == 0 ? "/screenshot/missing.png" : "/screenshot/ok.png")));
        // Stops tasks 1, 5, 9, 13, 17 and 21 right after they start.
        if (i % 4 == 1) stop(tasks.back());
        if (i % 5 == 2) mainLoop.loop().runUntilIdle();
        // Stops tasks 1, 7, 13 and 19 again or for the first time. Tasks 1 and 13 are stopped
        // twice, so 8 distinct tasks are stopped and 16 are never stopped.
        if (i % 6 == 3) stop(tasks[static_cast<std::size_t>(i) - 2]);
    }
    settle();
    // A task stopped after its response may have had the response alone.
    const std::vector<std::vector<std::string>> stoppedMidway{{"response 200"}, {"response 404"}};
    std::size_t whole = 0;
    for (const auto& task : tasks) {
        if (task->calls.empty()) continue;
        // A stopped task may end after its response alone; any other non-empty list must be a
        // whole success or a whole 404.
        if (stopped.contains(task.get()) && std::ranges::find(stoppedMidway, task->calls) != stoppedMidway.end()) continue;
        ++whole;
        EXPECT_TRUE(task->calls == completed(200, "png-bytes") || task->calls == completed(404, "missing"))
            << testing::PrintToString(task->calls);
    }
    // Requires at least 12 tasks with a whole outcome out of the 24 started.
    EXPECT_GE(whole, 12u);
}

}  // namespace
