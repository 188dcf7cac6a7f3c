/*
 * Checks that the page's "checkServerURL" message reaches the application's handler, starts the
 * delegate's assessment mode and sends exactly one request through the server check. The fixture
 * installs default ServerCheck services before each test and clears them after: a client that
 * answers at once with a fixed status, in-memory network information, and a callback that records
 * each endpoint. Messages go through the kiosk bridge, and the manual main loop runs until the
 * reply arrives.
 */
#include "app/OmbrixCandidate.h"

#include "platform/core/InMemoryNetworkInformation.h"
#include "session/ServerCheck.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// Answers every request with one status, at once.
class FixedStatusClient final : public platform::HttpClient {
public:
    explicit FixedStatusClient(int status) : status_(status) {}
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        ++requests;
        method = request.method;
        // The reply is complete before send returns, so the check never waits on the network.
        completion(platform::HttpResponse{status_, {}, {}, request.url});
    }
    int requests = 0;
    std::string method;

private:
    int status_;
};

class CheckServerURLHandlerTest : public testing::Test {
protected:
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    TemporaryBundle bundle;
    // With status 204 the test expects the check to pass and the page to get {"ok":true}.
    std::shared_ptr<FixedStatusClient> client = std::make_shared<FixedStatusClient>(204);
    std::vector<std::string> endpoints;

    CheckServerURLHandlerTest() {
        ServerCheck::setDefaultServices({client, std::make_shared<platform::InMemoryNetworkInformation>(),
                                         [this](const std::string& host, std::int64_t port, const std::string& path) {
                                             // Each endpoint is recorded as host, colon, port,
                                             // then path: exams.example.org, 8443 and
                                             // /telemetry/v1/traces give
                                             // "exams.example.org:8443/telemetry/v1/traces".
                                             endpoints.push_back(host + ":" + std::to_string(port) + path);
                                         }});
    }
    // The services hold a lambda that captures this fixture, so they are cleared before the
    // fixture is destroyed.
    ~CheckServerURLHandlerTest() override { ServerCheck::setDefaultServices({}); }

    std::optional<std::string> send(KioskBridge& bridge, const std::string& message) {
        std::optional<std::string> reply;
        bool replied = false;
        bridge.didReceiveScriptMessage(true, message, [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        // Runs the loop until the reply callback has fired; a false result fails the test, and the
        // reply is then still empty.
        EXPECT_TRUE(mainLoop.loop().runUntil([&] { return replied; }));
        return reply;
    }
};

TEST_F(CheckServerURLHandlerTest, ThePagesCheckStartsTheDelegatesAssessmentMode) {
    OmbrixCandidate application;
    auto& bridge = *application.kioskBridge();
    ASSERT_TRUE(bridge.hasQueryHandler("checkServerURL"));

    EXPECT_EQ(send(bridge, R"(["checkServerURL","https:\/\/exams.example.org:8443\/start"])"), R"({"ok":true})");
    EXPECT_EQ(application.appDelegate().assessment().assessmentState().state(), AssessmentStatus::active);
    EXPECT_EQ(client->method, "POST");
    EXPECT_EQ(endpoints, std::vector<std::string>{"exams.example.org:8443/telemetry/v1/traces"});

    // Only one string reaches the handler.
    EXPECT_EQ(send(bridge, R"(["checkServerURL",42])"), std::nullopt);
    EXPECT_EQ(send(bridge, R"(["checkServerURL","https://a.example","https://b.example"])"), std::nullopt);
    // One request and one span in total show that neither rejected message got as far as a check.
    EXPECT_EQ(client->requests, 1);
    EXPECT_EQ(tracing.processor().spansNamed("KioskBridge.CheckServerURL").size(), 1u);
}

}  // namespace
