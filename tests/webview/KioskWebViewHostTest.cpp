/*
 * Unit tests for the kiosk web view host, run against a fake web view backend that records every
 * configuration call, script evaluation and message handler so each can be inspected. The fixture
 * builds a KioskWebView from one shared bridge and backend. Its scheme-handler factory keeps the
 * handler it makes, and KioskWebViewHost::make turns the view into a native view. Tests drive the
 * bridge (queries, notifications, credentials, origins) and the fake view (committed and loading
 * URLs, navigation callbacks). They pump the manual main loop with runUntilIdle before checking
 * script calls and log records, so work posted to the loop has run by the time of each assertion.
 */
#include "webview/KioskWebView.h"
#include "webview/KioskWebViewHost.h"

#include "FakeWebView.h"
#include "platform/core/Log.h"
#include "platform/core/UserDefaults.h"
#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <limits>

namespace {

using testing::ElementsAre;

// Content of the bundled AppAuth.js; tests compare the configured user script's source with it
// exactly, and the death test expects loadUserScript to return it.
constexpr const char* appAuthSource = "window.__ombrixSetAppAuthSecret = function (s) {};\n";

// A scheme handler that only records that it was made with a provider.
class RecordingSchemeHandler final : public platform::UrlSchemeHandler {
public:
    // Keeps the provider so tests can call it later and see which context the bridge would give at
    // that moment.
    explicit RecordingSchemeHandler(KioskWebView::ContextProvider provider) : provider(std::move(provider)) {}
    // Left empty because no test runs a scheme task; only the provider matters here.
    void startURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>&) override {}
    void stopURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>&) override {}
    // Returns nullopt whenever the bridge withholds a context, for example before credentials
    // exist or when the current origin differs from the credentials' origin.
    KioskWebView::ContextProvider provider;
};

// Each test gets a fresh loop, tracing, bundle, bridge and backend; the scheme handler is filled
// in only when a host is made.
class KioskWebViewHostTest : public testing::Test {
protected:
    // Resources go into the bundle before any host is made, because a missing AppAuth.js or
    // landing page stops the program (see the death test).
    KioskWebViewHostTest() {
        bundle.addResource("AppAuth.js", appAuthSource);
        bundle.addResource("landing-page.html", "<!DOCTYPE html><title>landing</title>");
    }

    // The factory lambda captures this and stores the handler it makes in schemeHandler, so tests
    // can check that the configuration got that same handler; every call to makeHost overwrites
    // it.
    KioskWebView representable() {
        return KioskWebView(bridge, backend, [this](KioskWebView::ContextProvider provider) {
            auto handler = std::make_shared<RecordingSchemeHandler>(std::move(provider));
            schemeHandler = handler;
            return handler;
        });
    }

    std::shared_ptr<platform::NativeView> makeHost() { return KioskWebViewHost::make(representable()); }

    // Calls the "kioskBridge" handler of the most recently made fake view directly and pumps the
    // loop so asynchronous answers arrive. It expects the reply callback exactly once, so a lost
    // or doubled reply fails the test; the empty reply comes back as nullopt.
    std::optional<std::string> send(const platform::ScriptMessage& message) {
        auto& handlers = backend.lastWebView()->fakeConfiguration().userContent.handlers;
        std::optional<std::string> reply;
        int calls = 0;
        handlers.at("kioskBridge")(message, [&](std::optional<std::string> text) {
            ++calls;
            reply = std::move(text);
        });
        mainLoop.loop().runUntilIdle();
        EXPECT_EQ(calls, 1);
        return reply;
    }

    // Declared first, so it is destroyed last, after the bridge, backend and handler that may
    // still post to it.
    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    TemporaryBundle bundle;
    // Shared by the view and the tests; one test replaces it before making each host.
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    FakeWebViewBackend backend;
    std::shared_ptr<RecordingSchemeHandler> schemeHandler;
};

// The onMakeConfiguration hook samples the defaults at the moment the configuration is made. If it
// reads false, the text-input defaults were written before any WebKit configuration existed.
TEST_F(KioskWebViewHostTest, MakesTheLockedDownWebViewInOrderAndLoadsTheLandingPage) {
    bool defaultsWrittenFirst = false;
    backend.onMakeConfiguration = [&] {
        defaultsWrittenFirst = platform::UserDefaults::standard().boolForKey("WebContinuousSpellCheckingEnabled") == false;
    };
    auto host = makeHost();

    EXPECT_TRUE(defaultsWrittenFirst);
    // ElementsAre checks the exact order and rejects extra calls: data store, script and handlers
    // are all set on the configuration before the web view is made, and the landing page is loaded
    // last.
    EXPECT_THAT(backend.log->calls,
                ElementsAre("makeConfiguration", "setNonPersistentWebsiteDataStore", "addUserScript",
                            "addScriptMessageHandlerWithReply kioskBridge", "setURLSchemeHandler ombrix-res",
                            "makeWebView", "setNavigationDelegate", "loadFileURL landing-page.html"));

    auto view = backend.lastWebView();
    auto& configuration = view->fakeConfiguration();
    EXPECT_TRUE(configuration.nonPersistent);
    ASSERT_EQ(configuration.userContent.scripts.size(), 1u);
    const auto& script = configuration.userContent.scripts.front();
    EXPECT_EQ(script.source, appAuthSource);
    EXPECT_EQ(script.injectionTime, platform::UserScriptInjectionTime::AtDocumentStart);
    // The script is injected into subframes too, not only the main frame.
    EXPECT_FALSE(script.forMainFrameOnly);
    EXPECT_EQ(configuration.schemeHandlers.at("ombrix-res"), schemeHandler);
    // navigationDelegate is held weakly, so a successful lock shows the coordinator is kept alive
    // elsewhere while the host lives.
    EXPECT_NE(view->navigationDelegate.lock(), nullptr);
}

TEST_F(KioskWebViewHostTest, TextInputDefaultsAreWrittenFalseAndPersist) {
    auto& defaults = platform::UserDefaults::standard();
    // Every key is set to true first, so a false read afterwards can only come from the host
    // writing it.
    for (const char* key : KioskWebView::textInputDefaultsKeys()) defaults.setBool(key, true);

    auto host = makeHost();

    // Reads a separate UserDefaults from the bundle's defaults file, so the check proves the
    // values reached disk and are not just in memory.
    const platform::UserDefaults reread(bundle.defaultsFile());
    const std::array<const char*, 13> expected{
        "NSAutomaticCapitalizationEnabled",      "NSAutomaticDashSubstitutionEnabled",
        "NSAutomaticPeriodSubstitutionEnabled",  "NSAutomaticQuoteSubstitutionEnabled",
        "NSAutomaticSpellingCorrectionEnabled",  "NSAutomaticTextCompletionEnabled",
        "NSAutomaticTextCorrectionEnabled",      "WebAutomaticDashSubstitutionEnabled",
        "WebAutomaticQuoteSubstitutionEnabled",  "WebAutomaticSpellingCorrectionEnabled",
        "WebAutomaticTextReplacementEnabled",    "WebContinuousSpellCheckingEnabled",
        "WebGrammarCheckingEnabled"};
    // Compared as text: equal literals need not share an address.
    const auto& keys = KioskWebView::textInputDefaultsKeys();
    // Vector comparison is ordered, so the key list must match these 13 names in this exact order.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()),
              std::vector<std::string>(expected.begin(), expected.end()));
    for (const char* key : expected) EXPECT_EQ(reread.boolForKey(key), false) << key;
}

TEST_F(KioskWebViewHostTest, PageMessagesReachTheBridgeAndSubFramesGetTheEmptyReply) {
    // The "s" signature takes one string argument; the handler echoes it back as a JSON string.
    bridge->registerQuery("echo", "s", [](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        answer(JsonValue(std::get<std::string>(values[0])));
    });
    auto host = makeHost();

    // A main-frame message gets JSON text back; here the slash in "a/b" comes back escaped as
    // "a\/b".
    EXPECT_EQ(send({"kioskBridge", true, R"(["echo","a/b"])", std::nullopt}), R"("a\/b")");
    // The second field is false, so this message is treated as coming from a subframe and gets the
    // empty reply, although the query exists.
    EXPECT_EQ(send({"kioskBridge", false, R"(["echo","a"])", std::nullopt}), std::nullopt);
    // A message with no body also gets the empty reply rather than an error text.
    EXPECT_EQ(send({"kioskBridge", true, std::nullopt, std::nullopt}), std::nullopt);
}

TEST_F(KioskWebViewHostTest, EventsReachThePageAsJsonTextAndFailuresAreLogged) {
    auto host = makeHost();
    auto view = backend.lastWebView();
    platform::LogCapture logs;

    // Three notifications: a number, a string with quotes, and infinity, which JSON cannot encode.
    bridge->notifyClient("BatteryLevelChanged", JsonValue::array({57}));
    bridge->notifyClient("Quoted", JsonValue::array({"say \"hi\""}));
    bridge->notifyClient("Broken", JsonValue::array({std::numeric_limits<double>::infinity()}));
    mainLoop.loop().runUntilIdle();

    // Only two scripts run: "Broken" fails while its detail is encoded and never reaches the page.
    ASSERT_EQ(view->scriptCalls.size(), 2u);
    // Event name and detail are passed as named arguments rather than spliced into the source, so
    // the quotes in "Quoted" cannot break the script.
    EXPECT_EQ(view->scriptCalls[0].body, "window.dispatchEvent(new CustomEvent(eventName, { detail: detail }))");
    EXPECT_EQ(view->scriptCalls[0].arguments,
              (std::map<std::string, std::string>{{"eventName", "keltov2:kioskbridgenotification:BatteryLevelChanged"},
                                                  {"detail", "[57]"}}));
    EXPECT_EQ(view->scriptCalls[1].arguments.at("detail"), R"(["say \"hi\""])");
    // Completing with no error logs nothing; completing with an error logs one line naming the
    // event.
    view->scriptCalls[0].completion(std::nullopt);
    view->scriptCalls[1].completion(platform::Error("WebKitJavascriptError", 699, "TypeError: boom"));

    auto records = logs.records();
    // "Broken" is logged while it is being sent, before either completion runs, so it comes first
    // and "Quoted" second.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].category, "ContentView");
    EXPECT_EQ(records[0].level, platform::LogLevel::Error);
    EXPECT_THAT(records[0].message, testing::StartsWith("bridge notify 'Broken' failed: "));
    EXPECT_EQ(records[1].message, "bridge notify 'Quoted' failed: TypeError: boom");
}

TEST_F(KioskWebViewHostTest, SecretGoesToThePinnedPageShownAndItsFailureIsLoggedWithoutTheSecret) {
    auto host = makeHost();
    auto view = backend.lastWebView();
    platform::LogCapture logs;

    // The host is in mixed case and the port is explicit; the origin the test expects is
    // lower-case with the port kept.
    view->committed = platform::Url::parse("https://Exam.Example:8443/start");
    // A load in flight (a redirect to another origin, say) is not the page shown.
    view->loading = platform::Url::parse("https://elsewhere.example/landing");
    const AppAuthSchemeHandler::Origin exam{"https", "exam.example", 8443};
    bridge->setCurrentAppAuthOrigin(exam);
    bridge->setAppAuthCredentials("s3cret", "token-1", exam);
    mainLoop.loop().runUntilIdle();

    ASSERT_EQ(view->scriptCalls.size(), 1u);
    EXPECT_EQ(view->scriptCalls[0].body, KioskWebView::deliverAppAuthSecretScript);
    EXPECT_THAT(view->scriptCalls[0].body, testing::HasSubstr("window.top.__ombrixSetAppAuthSecret(secret)"));
    EXPECT_EQ(view->scriptCalls[0].arguments, (std::map<std::string, std::string>{
                                                  {"secret", "s3cret"}, {"expectedOrigin", "https://exam.example:8443"}}));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), (AppAuthSchemeHandler::Origin{"https", "exam.example", 8443}));

    // A failing delivery is logged by message only; the secret argument must not appear in any log
    // line.
    view->scriptCalls[0].completion(platform::Error("WebKitJavascriptError", 699,
                                                    "TypeError: window.top.__ombrixSetAppAuthSecret is not a function"));
    EXPECT_THAT(logs.lines(), ElementsAre(testing::HasSubstr(
                                  "appAuthSecret deliver failed: TypeError: window.top.__ombrixSetAppAuthSecret is not a function")));
    EXPECT_FALSE(logs.contains("s3cret"));
    // The pin survives a failed delivery, so a later page of the same origin can still receive the
    // secret.
    EXPECT_TRUE(bridge->pinnedAppAuthOrigin().has_value());

    // A page of another origin committed before the coordinator told the bridge: the
    // deliverer looks at the document shown itself and hands it nothing.
    view->committed = platform::Url::parse("https://exam.example:9443/start");
    bridge->deliverAppAuthSecretIfPossible();
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(view->scriptCalls.size(), 1u);
}

// The page that sent "SessionChanged" is gone, and another page committed, before the
// message is handled: the sender's origin is pinned, and neither the secret nor a
// context reaches the page shown; back on the sender's origin, the secret follows.
TEST_F(KioskWebViewHostTest, TheSecretIsPinnedToTheSenderEvenWhenTheNextPageCommitsFirst) {
    const std::string sender = "https://exam.example:8443/start";
    // Each pass builds a fresh bridge and host, because the view takes the bridge when it is made.
    for (const std::string next : {"https://exam.example:9443/next", "https://elsewhere.example/next"}) {
        SCOPED_TRACE(next);
        bridge = KioskBridge::create();
        // What the application's handler does once the secret is decrypted.
        bridge->registerNotification("SessionChanged", "ss", [bridge = bridge.get()](const KioskBridge::Values& values) {
            bridge->setAppAuthCredentials(std::get<std::string>(values[0]), std::get<std::string>(values[1]),
                                          bridge->messageSenderOrigin());
        });
        auto host = makeHost();
        auto view = backend.lastWebView();
        auto coordinator = view->navigationDelegate.lock();
        // Simulates a finished navigation: commit, then finish, on the given page.
        auto show = [&](const std::string& page) {
            view->committed = platform::Url::parse(page);
            coordinator->didCommitNavigation(*view);
            coordinator->didFinishNavigation(*view);
        };
        show(sender);
        mainLoop.loop().runUntilIdle();

        auto& handlers = view->fakeConfiguration().userContent.handlers;
        // The message is sent and the next page is shown before the loop runs, so the handler runs
        // only after another page has committed.
        handlers.at("kioskBridge")({"kioskBridge", true, R"(["SessionChanged","s3cret","token-1"])", "https://exam.example:8443"},
                                   [](std::optional<std::string>) {});
        show(next);
        mainLoop.loop().runUntilIdle();
        // Neither next page matches the pinned sender origin (a different port, or a different
        // host), so no script is run.
        EXPECT_TRUE(view->scriptCalls.empty());
        EXPECT_EQ(bridge->pinnedAppAuthOrigin(), (AppAuthSchemeHandler::Origin{"https", "exam.example", 8443}));
        // The scheme handler gets no context while the page shown differs from the pinned origin.
        EXPECT_EQ(schemeHandler->provider(), std::nullopt);

        show(sender);
        mainLoop.loop().runUntilIdle();
        // Going back to the sender's page makes the finish deliver the secret once, and it is
        // addressed to the sender's origin.
        ASSERT_EQ(view->scriptCalls.size(), 1u);
        EXPECT_EQ(view->scriptCalls[0].arguments.at("expectedOrigin"), "https://exam.example:8443");
        EXPECT_TRUE(schemeHandler->provider().has_value());
    }
}

// documentKey lower-cases the host and drops path, query and fragment. It drops the port only when
// it is the scheme's default, so http with 443 keeps ":443". IPv6 keeps its brackets, a file URL
// gives "file:" and no URL gives an empty key.
TEST(KioskWebViewDocumentKeyTest, TheDocumentKeyIsWhatTheReceivingPageWritesAsItsOrigin) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"https://Exam.Example:8443/start?x#y", "https://exam.example:8443"},
        {"https://exam.example:443/a", "https://exam.example"},
        {"http://exam.example:80/a", "http://exam.example"},
        {"http://exam.example:443/a", "http://exam.example:443"},
        {"http://[::1]:8080/a", "http://[::1]:8080"},
        {"file:///opt/app/landing-page.html", "file:"},
        {std::nullopt, ""},
    };
    for (const auto& [url, key] : cases) {
        const auto page = url ? platform::Url::parse(*url) : std::nullopt;
        EXPECT_EQ(KioskWebView::documentKey(page), key) << url.value_or("(none)");
    }
}

// Of the six navigation types only BackForward is cancelled. The committed URL, not the loading
// one, sets the bridge's current origin.
TEST_F(KioskWebViewHostTest, CoordinatorRefusesOnlyHistoryNavigationAndTracksTheOrigin) {
    auto host = makeHost();
    auto view = backend.lastWebView();
    auto coordinator = view->navigationDelegate.lock();
    ASSERT_NE(coordinator, nullptr);

    using platform::NavigationActionPolicy;
    using platform::NavigationType;
    const std::pair<NavigationType, NavigationActionPolicy> cases[] = {
        {NavigationType::LinkActivated, NavigationActionPolicy::Allow},
        {NavigationType::FormSubmitted, NavigationActionPolicy::Allow},
        {NavigationType::BackForward, NavigationActionPolicy::Cancel},
        {NavigationType::Reload, NavigationActionPolicy::Allow},
        {NavigationType::FormResubmitted, NavigationActionPolicy::Allow},
        {NavigationType::Other, NavigationActionPolicy::Allow},
    };
    for (const auto& [type, expected] : cases) {
        std::vector<NavigationActionPolicy> decisions;
        // Decisions are collected so the test also proves the decision handler is called exactly
        // once.
        coordinator->decidePolicyForNavigationAction(*view, type, [&](NavigationActionPolicy p) { decisions.push_back(p); });
        EXPECT_THAT(decisions, ElementsAre(expected));
    }

    // A file URL gives no app-auth origin, so the current origin is cleared.
    view->committed = platform::Url::parse("file:///opt/app/landing-page.html");
    coordinator->didCommitNavigation(*view);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), std::nullopt);

    view->committed = platform::Url::parse("https://exam.example:8443/a");
    view->loading = platform::Url::parse("https://elsewhere.example/");
    coordinator->didCommitNavigation(*view);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), (AppAuthSchemeHandler::Origin{"https", "exam.example", 8443}));
    view->loading.reset();

    // A finish offers the secret once credentials exist.
    bridge->setAppAuthCredentials("secret", "token", AppAuthSchemeHandler::Origin{"https", "exam.example", 8443});
    mainLoop.loop().runUntilIdle();
    // Counted after the loop has run, so any delivery caused by setting the credentials is not
    // counted here.
    const auto deliveriesBefore = view->scriptCalls.size();
    view->committed = platform::Url::parse("https://exam.example:8443/b");
    // Same origin, different path: the finish delivers once more.
    coordinator->didFinishNavigation(*view);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(view->scriptCalls.size(), deliveriesBefore + 1);

    // Another origin: tracked, but given nothing.
    view->committed = platform::Url::parse("https://elsewhere.example/");
    // The origin changes at finish alone, without a commit. It is tracked with port nullopt for
    // the default port, but no secret is delivered.
    coordinator->didFinishNavigation(*view);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(view->scriptCalls.size(), deliveriesBefore + 1);
    EXPECT_EQ(bridge->currentAppAuthOrigin(), (AppAuthSchemeHandler::Origin{"https", "elsewhere.example", std::nullopt}));
}

TEST_F(KioskWebViewHostTest, SchemeHandlerAsksTheBridgeForItsContextAtEveryCall) {
    auto host = makeHost();
    auto view = backend.lastWebView();
    ASSERT_NE(schemeHandler, nullptr);
    // No credentials yet, so no context.
    EXPECT_EQ(schemeHandler->provider(), std::nullopt);

    view->committed = platform::Url::parse("https://exam.example/");
    bridge->setAppAuthCredentials("secret", "token", AppAuthSchemeHandler::Origin::init(view->committed));
    mainLoop.loop().runUntilIdle();
    bridge->setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin::init(view->committed));
    // With the current origin equal to the credentials' origin, the provider gives the token and
    // that origin.
    auto context = schemeHandler->provider();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->token, "token");
    EXPECT_EQ(context->allowedOrigin, (AppAuthSchemeHandler::Origin{"https", "exam.example", std::nullopt}));

    bridge->setCurrentAppAuthOrigin(AppAuthSchemeHandler::Origin{"https", "other.example", std::nullopt});
    // The same provider now gives nothing, so the context is worked out on each call, not cached.
    EXPECT_EQ(schemeHandler->provider(), std::nullopt);
}

TEST_F(KioskWebViewHostTest, TheBridgeHoldsTheWebViewOnlyWeaklyAndDismantlingEndsPageMessages) {
    auto host = makeHost();
    std::weak_ptr<FakeWebView> view = backend.lastWebView();
    auto log = backend.log;

    // Dropping the host removes the message handler as the very last backend call and frees the
    // fake view, so nothing else held it strongly.
    host.reset();  // the window lets go of its content

    EXPECT_EQ(log->calls.back(), "removeScriptMessageHandler kioskBridge");
    EXPECT_TRUE(view.expired());
    // Events and secrets aimed at the gone view are dropped without a trace.
    platform::LogCapture logs;
    bridge->notifyClient("BatteryLevelChanged", JsonValue::array({57}));
    const AppAuthSchemeHandler::Origin exam{"https", "exam.example", std::nullopt};
    bridge->setCurrentAppAuthOrigin(exam);
    bridge->setAppAuthCredentials("secret", "token", exam);
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(KioskWebViewHostTest, TheNotifierAndDelivererDoNotKeepTheBridgeAlive) {
    auto host = makeHost();
    backend.lastWebView()->committed = platform::Url::parse("https://exam.example/");
    const AppAuthSchemeHandler::Origin exam{"https", "exam.example", std::nullopt};
    bridge->setCurrentAppAuthOrigin(exam);
    bridge->setAppAuthCredentials("secret", "token", exam);
    mainLoop.loop().runUntilIdle();
    // One delivery took place, so the deliverer was actually used before teardown.
    ASSERT_EQ(backend.lastWebView()->scriptCalls.size(), 1u);

    host.reset();
    // The scheme handler is dropped as well, so whatever its provider holds is released before the
    // check.
    schemeHandler.reset();
    std::weak_ptr<KioskBridge> watched = bridge;
    bridge.reset();
    // Once the host and handler are gone, the test's reference must be the last owner of the
    // bridge.
    EXPECT_TRUE(watched.expired());
}

TEST_F(KioskWebViewHostTest, MakingTheViewAgainReplacesNotifierAndDeliverer) {
    auto first = makeHost();
    // The bridge now reaches only the second view; the two views have separate configurations.
    auto second = makeHost();
    auto firstView = backend.webViews[0].lock();
    auto secondView = backend.webViews[1].lock();

    bridge->notifyClient("BatteryLevelChanged", JsonValue::array({57}));
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(firstView->scriptCalls.empty());
    EXPECT_EQ(secondView->scriptCalls.size(), 1u);
    EXPECT_NE(&firstView->fakeConfiguration(), &secondView->fakeConfiguration());
}

using KioskWebViewResourcesDeathTest = KioskWebViewHostTest;

TEST_F(KioskWebViewResourcesDeathTest, MissingOrUnreadableResourcesStopTheProgram) {
    // The threadsafe style runs each death statement in a newly started process, which builds its
    // own fixture.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each child makes a bundle of its own in its set-up and dies before removing it.
    ScopedTemporaryDirectoryVariable childrensBundles;
    // A present resource is loaded by name with ".js" added.
    EXPECT_EQ(KioskWebView::loadUserScript("AppAuth").source, appAuthSource);
    EXPECT_DEATH(KioskWebView::loadUserScript("Missing"), "Missing\\.js missing from bundle");
    // A resource whose bytes are not readable as text gets the same message as an absent one.
    bundle.addResource("NotText.js", std::string("\xff\xfe\x00\x41", 4));
    EXPECT_DEATH(KioskWebView::loadUserScript("NotText"), "NotText\\.js missing from bundle");

    std::filesystem::remove(bundle.root() / "Contents" / "Resources" / "landing-page.html");
    EXPECT_DEATH(makeHost(), "landing-page\\.html missing from bundle");

    std::filesystem::remove(bundle.root() / "Contents" / "Resources" / "AppAuth.js");
    // Both files are now missing and the message names AppAuth.js, so the user script is loaded
    // before the landing page is needed.
    EXPECT_DEATH(makeHost(), "AppAuth\\.js missing from bundle");
}

}  // namespace
