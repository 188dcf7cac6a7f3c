#include "WebViewHarness.h"

#include "platform/core/UserDefaults.h"

#include <gmock/gmock.h>

namespace {

class LandingPageEndToEndTest : public WebViewHarness {
protected:
    void submit(const std::string& address) {
        evaluate("document.getElementById('server-address').value = " + JsonValue(address).encode().value() +
                 "; document.getElementById('connect').click();");
    }
    std::string status() { return JsonValue::parse(evaluate("return document.getElementById('status').innerText")).asString(); }
    bool buttonEnabled() { return evaluate("return !document.getElementById('connect').disabled") == "true"; }
};

TEST_F(LandingPageEndToEndTest, TheViewIsLockedDownAsTheApplicationMakesIt) {
    platform::UserDefaults::standard().setBool("WebContinuousSpellCheckingEnabled", true);
    open();
    // Nothing kept on disk, no spell checking: what the text-input defaults ask for.
    EXPECT_TRUE(webkit_web_view_is_ephemeral(webView()));
    EXPECT_FALSE(webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(webView())));
    EXPECT_EQ(platform::UserDefaults::standard().boolForKey("WebContinuousSpellCheckingEnabled"), false);
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(webView())).starts_with("file://"));
    EXPECT_EQ(bridge->currentAppAuthOrigin(), std::nullopt);
}

TEST_F(LandingPageEndToEndTest, ShowsTheVersionChecksTheServerAndExplainsFailures) {
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title>");
    open();

    ASSERT_TRUE(waitFor([&] { return evaluate("return document.getElementById('version').textContent") == "\"Version 1.2.3\""; }));

    // Nothing typed: asked to type, nothing sent.
    submit("   ");
    EXPECT_THAT(status(), testing::HasSubstr("Please enter the exam server"));
    EXPECT_EQ(evaluate("return document.getElementById('server-address').getAttribute('aria-invalid')"), "\"true\"");

    // No answer from the application (the empty reply): said so, and the form is usable again.
    submit("exams.example.org");
    ASSERT_TRUE(waitFor([&] { return status().find("no answer") != std::string::npos; }));
    EXPECT_TRUE(buttonEnabled());

    std::vector<std::string> asked;
    std::vector<JsonValue> answers{
        JsonValue::object({{"ok", false},
                           {"error", "certificate"},
                           {"details", JsonValue::object({{"exception", JsonValue::object({{"message", "The certificate is not trusted."}})},
                                                          {"diagnostics", JsonValue::object()}})}}),
        JsonValue::object({{"ok", false},
                           {"error", "unknown"},
                           {"details", JsonValue::object({{"statusCode", 404}, {"reasonPhrase", "not found"},
                                                          {"diagnostics", JsonValue::object()}})}}),
        JsonValue::object({{"ok", true}}),
    };
    bridge->registerQuery("checkServerURL", "s", [&](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
        asked.push_back(std::get<std::string>(values[0]));
        answer(answers[asked.size() - 1]);
    });

    // An address without a scheme is asked for over https.
    submit("exams.example.org");
    ASSERT_TRUE(waitFor([&] { return status().find("certificate") != std::string::npos; }));
    EXPECT_THAT(status(), testing::HasSubstr("Reason: The certificate is not trusted."));
    EXPECT_TRUE(buttonEnabled());

    submit("exams.example.org:8443/start");
    ASSERT_TRUE(waitFor([&] { return status().find("status 404 (not found)") != std::string::npos; }));
    EXPECT_THAT(status(), testing::HasSubstr("could not be reached"));

    // "ok": the page goes to the server.
    const std::string exam = server.url("/exam.html");
    submit(exam);
    ASSERT_TRUE(waitFor([&] { return webkit_web_view_get_uri(webView()) == exam && !webkit_web_view_is_loading(webView()); }));
    EXPECT_THAT(asked, testing::ElementsAre("https://exams.example.org/", "https://exams.example.org:8443/start", exam));
}

}  // namespace
