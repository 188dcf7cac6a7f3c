/*
 * End-to-end tests of the landing page in a real WebKitGTK view driven by WebViewHarness, which
 * opens the application's view, serves pages and evaluates scripts that return JSON text. The
 * tests check that the view is ephemeral and spell-checking is off. They exercise the
 * server-address form against checkServerURL answers registered on the bridge, and measure where
 * the card sits as its content grows and the zoom rises. Until a query is registered the page gets
 * the empty reply, so the order of registering and submitting matters.
 */
#include "WebViewHarness.h"

#include "platform/core/UserDefaults.h"

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

class LandingPageEndToEndTest : public WebViewHarness {
protected:
    // The address is JSON-encoded so quotes or backslashes in it become a valid script string
    // literal; the button is then clicked as a user would.
    void submit(const std::string& address) {
        evaluate("document.getElementById('server-address').value = " + JsonValue(address).encode().value() +
                 "; document.getElementById('connect').click();");
    }
    // evaluate returns JSON text, so the innerText is decoded from a JSON string.
    std::string status() { return JsonValue::parse(evaluate("return document.getElementById('status').innerText")).asString(); }
    // The raw JSON text of a boolean is compared, hence "true" without quotes.
    bool buttonEnabled() { return evaluate("return !document.getElementById('connect').disabled") == "true"; }

    // Where the card and its title lie in the window with the page scrolled to its top,
    // and how far the page can scroll.
    struct CardPlace {
        // All values come from getBoundingClientRect and innerWidth/innerHeight, in CSS pixels
        // relative to the window.
        double titleTop, top, bottomGap, leftGap, rightGap, scrollRange;
    };
    // The page is scrolled to the top first, so every top value is measured at scroll position
    // zero.
    CardPlace cardAtTop() {
        const auto place = nlohmann::json::parse(evaluate(R"(
            document.scrollingElement.scrollTop = 0;
            const card = document.querySelector('main').getBoundingClientRect();
            return {titleTop: document.querySelector('h1').getBoundingClientRect().top,
                    top: card.top, bottomGap: innerHeight - card.bottom,
                    leftGap: card.left, rightGap: innerWidth - card.right,
                    scrollRange: document.scrollingElement.scrollHeight - innerHeight};)"));
        return {place["titleTop"], place["top"], place["bottomGap"], place["leftGap"], place["rightGap"], place["scrollRange"]};
    }
};

TEST_F(LandingPageEndToEndTest, TheViewIsLockedDownAsTheApplicationMakesIt) {
    // Set to true before opening, so a false read later proves that opening the view wrote it.
    platform::UserDefaults::standard().setBool("WebContinuousSpellCheckingEnabled", true);
    open();
    // Nothing kept on disk, no spell checking: what the text-input defaults ask for.
    EXPECT_TRUE(webkit_web_view_is_ephemeral(webView()));
    EXPECT_FALSE(webkit_web_context_get_spell_checking_enabled(webkit_web_view_get_context(webView())));
    EXPECT_EQ(platform::UserDefaults::standard().boolForKey("WebContinuousSpellCheckingEnabled"), false);
    // The landing page comes from a file URL, which gives the bridge no app-auth origin.
    EXPECT_TRUE(std::string(webkit_web_view_get_uri(webView())).starts_with("file://"));
    EXPECT_EQ(bridge->currentAppAuthOrigin(), std::nullopt);
}

TEST_F(LandingPageEndToEndTest, ShowsTheVersionChecksTheServerAndExplainsFailures) {
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title>");
    open();

    // Polled, since the version text may appear only after load; the expected value includes
    // quotes because it is JSON text.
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
    // Each call answers with the next entry in order; asked.size() - 1 indexes it, so a fourth
    // call would run past the three answers.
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
    // Waits until the view shows the exam URL and has stopped loading.
    ASSERT_TRUE(waitFor([&] { return webkit_web_view_get_uri(webView()) == exam && !webkit_web_view_is_loading(webView()); }));
    EXPECT_THAT(asked, testing::ElementsAre("https://exams.example.org/", "https://exams.example.org:8443/start", exam));
}

TEST_F(LandingPageEndToEndTest, TheCardIsCentredWhileItFitsAndScrollsFromItsTopOnceTaller) {
    open();
    const auto fitting = cardAtTop();
    // A scroll range of zero means the card fits the window.
    EXPECT_EQ(fitting.scrollRange, 0.0);
    EXPECT_GT(fitting.top, 0);
    // Equal gaps above and below, and left and right, within one pixel mean the card is centred.
    EXPECT_NEAR(fitting.top, fitting.bottomGap, 1);
    EXPECT_NEAR(fitting.leftGap, fitting.rightGap, 1);

    // A failure with its technical details open, zoomed as far as Ctrl-plus goes: the
    // card no longer fits the window.
    JsonValue::Object diagnostics;
    // Forty diagnostic lines make the expanded details tall enough to overflow.
    for (int i = 0; i < 40; ++i) diagnostics.emplace("step" + std::to_string(i), "a line of the diagnostics");
    bridge->registerQuery("checkServerURL", "s", [&](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        answer(JsonValue::object({{"ok", false},
                                  {"error", "unknown"},
                                  {"details", JsonValue::object({{"statusCode", 503},
                                                                 {"reasonPhrase", "service unavailable"},
                                                                 {"diagnostics", JsonValue(diagnostics)}})}}));
    });
    submit("exams.example.org");
    ASSERT_TRUE(waitFor([&] { return status().find("status 503") != std::string::npos; }));
    evaluate("document.querySelector('#status details').open = true;");
    // Five Ctrl-plus steps reach the top of the zoom ladder, 2.0.
    for (int i = 0; i < 5; ++i) pressKey(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    ASSERT_EQ(webkit_web_view_get_zoom_level(webView()), 2.0);

    const auto tall = cardAtTop();
    ASSERT_GT(tall.scrollRange, 0) << "the card should be taller than the window";
    // Neither the card's top nor its title may sit above the window at scroll zero, or they could
    // not be reached by scrolling up.
    EXPECT_GE(tall.top, 0);
    EXPECT_GE(tall.titleTop, 0) << "the title must be reachable by scrolling up";
    // And its end by scrolling down.
    EXPECT_GE(std::stod(evaluate("document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;"
                                 "return innerHeight - document.querySelector('main').getBoundingClientRect().bottom;")),
              0.0);
}

}  // namespace
