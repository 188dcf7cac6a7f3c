#include "bridge/KioskBridge.h"

#include "support/ShownTextCapture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Origin = AppAuthSchemeHandler::Origin;

const std::string examPage = "https://exam.example.org/session/42";
const std::string examPageOtherPath = "https://EXAM.Example.org/other?x=1";
const std::string examPageWithPort443 = "https://exam.example.org:443/session/42";
const std::string otherHostPage = "https://help.example.org/faq";
const std::string landingPage = "file:///opt/ombrix/OmbrixCandidate.app/Contents/Resources/landing-page.html";

std::optional<platform::Url> urlOf(const std::string& text) {
    auto url = platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url;
}

// Stands in for the web view: the page now shown, its navigations as the navigation
// delegate reports them, and the secret deliverer, which pins the origin of the page
// shown when it runs and then hands the secret to that page.
class FakeWebView {
public:
    explicit FakeWebView(std::shared_ptr<KioskBridge> bridge) : bridge_(std::move(bridge)) {}

    void installDeliverer() {
        bridge_->setAppAuthSecretDeliverer([this](const std::string& secret) {
            bridge_->pinAppAuthOrigin(page_ ? urlOf(*page_) : std::nullopt);
            deliveries.push_back(secret + " -> " + page_.value_or("(no page)"));
        });
    }

    void commit(const std::string& page) {
        page_ = page;
        bridge_->setCurrentAppAuthOrigin(Origin::init(urlOf(page)));
    }

    void finish() {
        bridge_->setCurrentAppAuthOrigin(Origin::init(page_ ? urlOf(*page_) : std::nullopt));
        bridge_->deliverAppAuthSecretIfPossible();
    }

    std::vector<std::string> deliveries;

private:
    std::shared_ptr<KioskBridge> bridge_;
    std::optional<std::string> page_;
};

struct Step {
    enum Kind { Show, Commit, Credentials, Run, InstallDeliverer } kind;
    std::string first;
    std::string second;
};
Step show(std::string page) { return {Step::Show, std::move(page), {}}; }           // commit and finish
Step commitOnly(std::string page) { return {Step::Commit, std::move(page), {}}; }   // committed, not finished
Step credentials(std::string secret, std::string token) { return {Step::Credentials, std::move(secret), std::move(token)}; }
Step run() { return {Step::Run, {}, {}}; }
Step installDeliverer() { return {Step::InstallDeliverer, {}, {}}; }

struct PinCase {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> deliveries;
    std::optional<Origin> pinned;
    // The context's secret and token, or nothing when there is no context.
    std::optional<std::pair<std::string, std::string>> context;
};

const Origin examOrigin{"https", "exam.example.org", std::nullopt};
const Origin otherHostOrigin{"https", "help.example.org", std::nullopt};

TEST(KioskBridgeCredentialsTest, ThePinRules) {
    const PinCase cases[] = {
        {"no credentials: nothing delivered, no context",
         {installDeliverer(), show(examPage), run()}, {}, std::nullopt, std::nullopt},
        {"credentials on the exam page: delivered there, its origin pinned, context",
         {installDeliverer(), show(examPage), run(), credentials("sec-A-9f2", "tok-A-4c1"), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"the same origin written in capitals on another path keeps the context and gets the secret again",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(examPageOtherPath), run()},
         {"sec-A-9f2 -> " + examPage, "sec-A-9f2 -> " + examPageOtherPath}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"another host after the pin: nothing delivered, no context",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"back to the pinned origin: delivered again, context back",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(otherHostPage), run(), show(examPage), run()},
         {"sec-A-9f2 -> " + examPage, "sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"the same token again on another origin keeps the pin and delivers nothing",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(otherHostPage), run(),
          credentials("sec-B-5d7", "tok-A-4c1"), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"the same token again with a new secret on the pinned origin: the new secret, same pin",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), credentials("sec-B-5d7", "tok-A-4c1"), run()},
         {"sec-A-9f2 -> " + examPage, "sec-B-5d7 -> " + examPage}, examOrigin, std::pair{"sec-B-5d7", "tok-A-4c1"}},
        {"a new token on another origin: pin cleared, delivered there, that origin pinned",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(otherHostPage), run(),
          credentials("sec-B-5d7", "tok-B-8e6"), run()},
         {"sec-A-9f2 -> " + examPage, "sec-B-5d7 -> " + otherHostPage}, otherHostOrigin, std::pair{"sec-B-5d7", "tok-B-8e6"}},
        {"a pin without a port does not match the page naming port 443",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(examPageWithPort443), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"a pin with port 443 does not match the page without a port",
         {installDeliverer(), show(examPageWithPort443), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(examPage), run()},
         {"sec-A-9f2 -> " + examPageWithPort443}, Origin{"https", "exam.example.org", 443}, std::nullopt},
        {"credentials on the landing page: delivered, nothing pinned, no context",
         {installDeliverer(), show(landingPage), credentials("sec-A-9f2", "tok-A-4c1"), run()},
         {"sec-A-9f2 -> " + landingPage}, std::nullopt, std::nullopt},
        {"after the landing page the next https page gets the secret and is pinned",
         {installDeliverer(), show(landingPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(examPage), run()},
         {"sec-A-9f2 -> " + landingPage, "sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"the deliverer pins the page shown when it runs, not when the delivery was decided",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), commitOnly(otherHostPage), run()},
         {"sec-A-9f2 -> " + otherHostPage}, otherHostOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"a delivery decided on the pinned origin does not reach a page of another origin shown meanwhile",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), show(examPage), commitOnly(otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"no deliverer yet: nothing delivered, and installing it delivers nothing by itself",
         {show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), installDeliverer(), run()}, {}, std::nullopt, std::nullopt},
        {"no deliverer yet: the next finished navigation delivers and pins",
         {show(examPage), credentials("sec-A-9f2", "tok-A-4c1"), run(), installDeliverer(), show(examPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
    };

    ScopedTracing tracing;
    ShownTextCapture shown(tracing);
    for (const auto& c : cases) {
        ScopedManualLoop mainLoop;
        auto bridge = KioskBridge::create();
        FakeWebView webView(bridge);
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case Step::Show: webView.commit(step.first); webView.finish(); break;
            case Step::Commit: webView.commit(step.first); break;
            case Step::Credentials: bridge->setAppAuthCredentials(step.first, step.second); break;
            case Step::Run: mainLoop.loop().runUntilIdle(); break;
            case Step::InstallDeliverer: webView.installDeliverer(); break;
            }
        }
        EXPECT_EQ(webView.deliveries, c.deliveries) << c.what;
        EXPECT_EQ(bridge->pinnedAppAuthOrigin(), c.pinned) << c.what;
        auto context = bridge->appAuthContext();
        ASSERT_EQ(context.has_value(), c.context.has_value()) << c.what;
        if (context) {
            EXPECT_EQ(context->secret, c.context->first) << c.what;
            EXPECT_EQ(context->token, c.context->second) << c.what;
            EXPECT_EQ(context->allowedOrigin, *c.pinned) << c.what;
        }
    }

    // Secrets and tokens appear in no log line, no printed line and no span.
    for (const std::string secretOrToken : {"sec-A-9f2", "sec-B-5d7", "tok-A-4c1", "tok-B-8e6"}) {
        EXPECT_EQ(shown.placesShowing(secretOrToken), std::vector<std::string>{}) << secretOrToken;
    }
}

TEST(KioskBridgeCredentialsTest, PinningHappensOnceAndAPageWithoutAnOriginPinsNothing) {
    ScopedManualLoop mainLoop;
    auto bridge = KioskBridge::create();
    bridge->setCurrentAppAuthOrigin(examOrigin);
    bridge->pinAppAuthOrigin(urlOf(landingPage));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), std::nullopt);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), std::nullopt);
    bridge->pinAppAuthOrigin(std::nullopt);
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), std::nullopt);

    bridge->pinAppAuthOrigin(urlOf("HTTPS://Exam.Example.ORG/x"));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), examOrigin);
    bridge->pinAppAuthOrigin(urlOf(otherHostPage));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), examOrigin);
}

}  // namespace
