/*
 * Checks how the kiosk bridge pins the origin allowed to receive an app-auth secret, when it hands
 * that secret to the page shown, and what sender origin a notification handler sees. A fake web
 * view reports committed and finished navigations to the bridge and installs a deliverer that
 * records each secret it is handed. A table of step scripts drives one fresh bridge and main loop
 * per case, then compares the deliveries, the pin and the context. The checks also confirm that no
 * secret or token reaches any captured log line, printed line or span.
 */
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
// Same host as examPage in other letter cases, on another path; the cases expect it to match the
// origin pinned from examPage.
const std::string examPageOtherPath = "https://EXAM.Example.org/other?x=1";
// Names the default https port explicitly; the cases expect its origin to differ from examPage's,
// which has no port.
const std::string examPageWithPort443 = "https://exam.example.org:443/session/42";
const std::string otherHostPage = "https://help.example.org/faq";
// A file URL; the cases expect credentials sent from it to pin nothing and deliver nothing.
const std::string landingPage = "file:///opt/ombrix/OmbrixCandidate.app/Contents/Resources/landing-page.html";

// Records a test failure when the text does not parse, but still returns the empty optional so
// callers can pass it on to Origin::init.
std::optional<platform::Url> urlOf(const std::string& text) {
    auto url = platform::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url;
}

// Stands in for the web view: the page now shown, its navigations as the navigation
// delegate reports them, and the secret deliverer, which hands the secret to the page
// shown when it runs only while that page has the pinned origin.
class FakeWebView {
public:
    explicit FakeWebView(std::shared_ptr<KioskBridge> bridge) : bridge_(std::move(bridge)) {}

    void installDeliverer() {
        // The lambda captures the raw this pointer, so the fake must outlive any call the bridge
        // makes to the deliverer; in the test loop both live for one case.
        bridge_->setAppAuthSecretDeliverer([this](const std::string& secret) {
            // The page is read when the deliverer runs, not when delivery was decided, so a
            // navigation committed in between is seen and the secret withheld.
            const auto shown = Origin::init(page_ ? urlOf(*page_) : std::nullopt);
            if (!bridge_->pinnedAppAuthOrigin() || shown != bridge_->pinnedAppAuthOrigin()) return;
            // Each entry reads "secret -> page", matching the expected strings in the case table.
            deliveries.push_back(secret + " -> " + page_.value_or("(no page)"));
        });
    }

    // Acts like a committed navigation: the bridge learns the new current origin, but no delivery
    // is attempted.
    void commit(const std::string& page) {
        page_ = page;
        bridge_->setCurrentAppAuthOrigin(Origin::init(urlOf(page)));
    }

    // Acts like a finished navigation: the current origin is reported again and the bridge is
    // asked to deliver, which is the only route by which a later page receives a secret already
    // set.
    void finish() {
        bridge_->setCurrentAppAuthOrigin(Origin::init(page_ ? urlOf(*page_) : std::nullopt));
        bridge_->deliverAppAuthSecretIfPossible();
    }

    std::vector<std::string> deliveries;

private:
    std::shared_ptr<KioskBridge> bridge_;
    std::optional<std::string> page_;
};

// For Show and Commit, first is the page. For Credentials, first is the secret and second the
// token. Run and InstallDeliverer use no field.
struct Step {
    enum Kind { Show, Commit, Credentials, Run, InstallDeliverer } kind;
    std::string first;
    std::string second;
    std::string sender;  // the page that sent the credentials
};
Step show(std::string page) { return {Step::Show, std::move(page), {}, {}}; }          // commit and finish
Step commitOnly(std::string page) { return {Step::Commit, std::move(page), {}, {}}; }  // committed, not finished
// Credentials sent by a page; which page is shown is up to the other steps.
Step credentials(std::string secret, std::string token, std::string sender) {
    return {Step::Credentials, std::move(secret), std::move(token), std::move(sender)};
}
Step run() { return {Step::Run, {}, {}, {}}; }
Step installDeliverer() { return {Step::InstallDeliverer, {}, {}, {}}; }

// One table row: a label for failure messages, the script, the expected deliveries in order, and
// the expected pin.
struct PinCase {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> deliveries;
    std::optional<Origin> pinned;
    // The context's secret and token, or nothing when there is no context.
    std::optional<std::pair<std::string, std::string>> context;
};

// Origins without a port; examPageWithPort443 yields a distinct origin that carries 443.
const Origin examOrigin{"https", "exam.example.org", std::nullopt};
const Origin otherHostOrigin{"https", "help.example.org", std::nullopt};

TEST(KioskBridgeCredentialsTest, ThePinRules) {
    // In every case with credentials, a secret is delivered only at a later Run step, so steps
    // placed between Credentials and Run decide which page is shown when the deliverer runs.
    const PinCase cases[] = {
        {"no credentials: nothing delivered, no context",
         {installDeliverer(), show(examPage), run()}, {}, std::nullopt, std::nullopt},
        {"credentials from the exam page: delivered there, its origin pinned, context",
         {installDeliverer(), show(examPage), run(), credentials("sec-A-9f2", "tok-A-4c1", examPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"the same origin written in capitals on another path keeps the context and gets the secret again",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(examPageOtherPath), run()},
         {"sec-A-9f2 -> " + examPage, "sec-A-9f2 -> " + examPageOtherPath}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"another host after the pin: nothing delivered, no context",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"back to the pinned origin: delivered again, context back",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(otherHostPage), run(),
          show(examPage), run()},
         {"sec-A-9f2 -> " + examPage, "sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"the same token again from another origin keeps the pin and delivers nothing",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(otherHostPage), run(),
          credentials("sec-B-5d7", "tok-A-4c1", otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"the same token again with a new secret on the pinned origin: the new secret, same pin",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(),
          credentials("sec-B-5d7", "tok-A-4c1", examPage), run()},
         {"sec-A-9f2 -> " + examPage, "sec-B-5d7 -> " + examPage}, examOrigin, std::pair{"sec-B-5d7", "tok-A-4c1"}},
        {"a new token from another origin: pin cleared, delivered there, that origin pinned",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(otherHostPage), run(),
          credentials("sec-B-5d7", "tok-B-8e6", otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage, "sec-B-5d7 -> " + otherHostPage}, otherHostOrigin, std::pair{"sec-B-5d7", "tok-B-8e6"}},
        {"a pin without a port does not match the page naming port 443",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(examPageWithPort443), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"a pin with port 443 does not match the page without a port",
         {installDeliverer(), show(examPageWithPort443), credentials("sec-A-9f2", "tok-A-4c1", examPageWithPort443), run(),
          show(examPage), run()},
         {"sec-A-9f2 -> " + examPageWithPort443}, Origin{"https", "exam.example.org", 443}, std::nullopt},
        {"credentials from the landing page: nothing pinned, nothing delivered, no context",
         {installDeliverer(), show(landingPage), credentials("sec-A-9f2", "tok-A-4c1", landingPage), run()},
         {}, std::nullopt, std::nullopt},
        {"after credentials from the landing page the next https page gets nothing: it did not ask",
         {installDeliverer(), show(landingPage), credentials("sec-A-9f2", "tok-A-4c1", landingPage), run(), show(examPage), run()},
         {}, std::nullopt, std::nullopt},
        {"the same token sent again by an https page pins it and delivers",
         {installDeliverer(), show(landingPage), credentials("sec-A-9f2", "tok-A-4c1", landingPage), run(), show(examPage), run(),
          credentials("sec-A-9f2", "tok-A-4c1", examPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"credentials whose page has navigated on: the sender is pinned, the page now shown gets nothing",
         {installDeliverer(), show(examPage), commitOnly(otherHostPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run()},
         {}, examOrigin, std::nullopt},
        {"the page navigates on between the decision and the delivery: the sender is pinned, nothing delivered",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), commitOnly(otherHostPage), run()},
         {}, examOrigin, std::nullopt},
        {"a delivery decided on the pinned origin does not reach a page of another origin shown meanwhile",
         {installDeliverer(), show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), show(examPage),
          commitOnly(otherHostPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::nullopt},
        {"no deliverer yet: nothing delivered, and installing it delivers nothing by itself",
         {show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), installDeliverer(), run()},
         {}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
        {"no deliverer yet: the next finished navigation to the pinned origin delivers",
         {show(examPage), credentials("sec-A-9f2", "tok-A-4c1", examPage), run(), installDeliverer(), show(examPage), run()},
         {"sec-A-9f2 -> " + examPage}, examOrigin, std::pair{"sec-A-9f2", "tok-A-4c1"}},
    };

    // Tracing and the capture span all cases, so the final check covers every line and span that
    // any case produced.
    ScopedTracing tracing;
    ShownTextCapture shown(tracing);
    for (const auto& c : cases) {
        // A new loop, bridge and fake for each case keep queued tasks, pins and deliverers from
        // carrying over between cases.
        ScopedManualLoop mainLoop;
        auto bridge = KioskBridge::create();
        FakeWebView webView(bridge);
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case Step::Show: webView.commit(step.first); webView.finish(); break;
            case Step::Commit: webView.commit(step.first); break;
            case Step::Credentials:
                // The sender's origin comes from the step's own page, independent of what the fake
                // currently shows.
                bridge->setAppAuthCredentials(step.first, step.second, Origin::init(urlOf(step.sender)));
                break;
            // Drains every queued task, including deliveries scheduled by credentials or by
            // finish.
            case Step::Run: mainLoop.loop().runUntilIdle(); break;
            case Step::InstallDeliverer: webView.installDeliverer(); break;
            }
        }
        EXPECT_EQ(webView.deliveries, c.deliveries) << c.what;
        EXPECT_EQ(bridge->pinnedAppAuthOrigin(), c.pinned) << c.what;
        auto context = bridge->appAuthContext();
        // ASSERT stops the test on a mismatch, so c.context is dereferenced below only when the
        // case expects a context.
        ASSERT_EQ(context.has_value(), c.context.has_value()) << c.what;
        if (context) {
            EXPECT_EQ(context->secret, c.context->first) << c.what;
            EXPECT_EQ(context->token, c.context->second) << c.what;
            // Every case that expects a context also expects a pin, so dereferencing c.pinned here
            // is fine.
            EXPECT_EQ(context->allowedOrigin, *c.pinned) << c.what;
        }
    }

    // Secrets and tokens appear in no log line, no printed line and no span.
    for (const std::string secretOrToken : {"sec-A-9f2", "sec-B-5d7", "tok-A-4c1", "tok-B-8e6"}) {
        // An empty list of places means the value appeared nowhere in the captured output.
        EXPECT_EQ(shown.placesShowing(secretOrToken), std::vector<std::string>{}) << secretOrToken;
    }
}

// Checks that an empty origin does not consume the pin, that the first real pin is stored with
// letters lowercased, that pinning leaves the current origin untouched, and that a later pin is
// ignored.
TEST(KioskBridgeCredentialsTest, PinningHappensOnceAndLeavesTheOriginShownAlone) {
    ScopedManualLoop mainLoop;
    auto bridge = KioskBridge::create();
    bridge->setCurrentAppAuthOrigin(otherHostOrigin);
    bridge->pinAppAuthOrigin(std::nullopt);
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), std::nullopt);

    bridge->pinAppAuthOrigin(Origin::init(urlOf("HTTPS://Exam.Example.ORG/x")));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), otherHostOrigin);
    // A pin already exists, so this call leaves examOrigin in place.
    bridge->pinAppAuthOrigin(otherHostOrigin);
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
}

// The sender is the document that posted the notification being handled, and only then.
TEST(KioskBridgeCredentialsTest, NotificationHandlersSeeTheOriginOfTheDocumentThatSentThem) {
    ScopedManualLoop mainLoop;
    auto bridge = KioskBridge::create();
    std::vector<std::optional<Origin>> seen;
    // The handler stores what messageSenderOrigin returns while it runs, so the test can compare
    // it against each stamp.
    bridge->registerNotification("Ping", "", [&](const KioskBridge::Values&) { seen.push_back(bridge->messageSenderOrigin()); });
    const std::pair<std::optional<std::string>, std::optional<Origin>> cases[] = {
        {"https://exam.example.org", examOrigin},
        {"http://127.0.0.1:8080", Origin{"http", "127.0.0.1", 8080}},
        {"null", std::nullopt},
        {"file://", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [stamp, origin] : cases) {
        seen.clear();
        // The reply callback is ignored. The last argument is the sender stamp for this message.
        bridge->didReceiveScriptMessage(true, R"(["Ping"])", [](std::optional<std::string>) {}, stamp);
        mainLoop.loop().runUntilIdle();
        ASSERT_EQ(seen.size(), 1u) << stamp.value_or("(none)");
        EXPECT_EQ(seen[0], origin) << stamp.value_or("(none)");
        // Once the handler has returned, the bridge no longer reports a sender origin.
        EXPECT_EQ(bridge->messageSenderOrigin(), std::nullopt);
    }
}

}  // namespace
