#include "WebViewHarness.h"

#include "platform/core/Log.h"
#include "support/WaitFor.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

using NavigationEndToEndTest = WebViewHarness;

std::string pageNamed(const std::string& name, const std::string& body = "") {
    return "<!DOCTYPE html><title>" + name + "</title><body>" + body + "</body>";
}

TEST_F(NavigationEndToEndTest, HistoryNavigationIsRefusedReloadsAndLinksAreAllowed) {
    server.page("/one.html", pageNamed("one"));
    server.page("/two.html", pageNamed("two", "<a id='link' href='/three.html'>three</a>"));
    server.page("/three.html", pageNamed("three"));
    open();
    load(server.url("/one.html"));
    load(server.url("/two.html"));
    evaluate("window.marker = 'still here'");

    // Back from the page and from the platform: nothing happens.
    const int started = loadsStarted();
    evaluate("history.back()");
    webkit_web_view_go_back(webView());
    settle(std::chrono::milliseconds(700));
    EXPECT_EQ(loadsStarted(), started);
    EXPECT_EQ(evaluate("return window.marker"), "\"still here\"");
    EXPECT_EQ(webkit_web_view_get_uri(webView()), server.url("/two.html"));

    // A reload by the page is allowed.
    const int finished = loadsFinished();
    evaluate("location.reload()");
    ASSERT_TRUE(waitFor([&] { return loadsFinished() > finished; }));
    EXPECT_EQ(evaluate("return typeof window.marker"), "\"undefined\"");

    // So is a click on a link.
    evaluate("document.getElementById('link').click()");
    ASSERT_TRUE(waitFor([&] { return webkit_web_view_get_uri(webView()) == server.url("/three.html") && !webkit_web_view_is_loading(webView()); }));
    EXPECT_EQ(evaluate("return document.title"), "\"three\"");
}

TEST_F(NavigationEndToEndTest, WhatTheViewCannotShowIsNeitherShownNorDownloaded) {
    server.page("/page.html", pageNamed("page"));
    server.handle("/file.bin", [](const PageServer::Request&) {
        return PageServer::Response{200, "application/octet-stream", std::string(64, 'x')};
    });
    server.handle("/attachment.txt", [](const PageServer::Request&) {
        return PageServer::Response{200, "text/plain", "notes", {{"Content-Disposition", "attachment; filename=notes.txt"}}};
    });
    open();
    load(server.url("/page.html"));
    struct Downloads {
        int started = 0;
        int failed = 0;
    } downloads;
    g_signal_connect_after(webkit_web_view_get_context(webView()), "download-started",
                           G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, Downloads* seen) {
                               ++seen->started;
                               g_signal_connect_swapped(download, "failed", G_CALLBACK(+[](Downloads* s) { ++s->failed; }),
                                                        seen);
                           }),
                           &downloads);
    evaluate("window.marker = 'still here'; location.href = '/file.bin'");
    ASSERT_TRUE(waitFor([&] { return server.requestCount("/file.bin") == 1 && !webkit_web_view_is_loading(webView()); }));
    evaluate("location.href = '/attachment.txt'");
    ASSERT_TRUE(waitFor([&] { return server.requestCount("/attachment.txt") == 1 && !webkit_web_view_is_loading(webView()); }));
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(downloads.started, 0);

    // A link that asks for a download: it starts and is cancelled at once.
    evaluate("const a = document.createElement('a'); a.href = '/file.bin'; a.download = 'file.bin';"
             "document.body.append(a); a.click();");
    ASSERT_TRUE(waitFor([&] { return downloads.started == 1 && downloads.failed == 1; }));
    EXPECT_EQ(evaluate("return window.marker"), "\"still here\"");
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(webView()), &downloads);
}

TEST_F(NavigationEndToEndTest, PageDialogsPrintingAndFileChoosersOpenNoWindow) {
    server.page("/page.html", pageNamed("page", "<input type='file' id='file'>"));
    server.page("/next.html", pageNamed("next"));
    open();
    load(server.url("/page.html"));
    auto windowCount = [] {
        GList* windows = gtk_window_list_toplevels();
        const guint count = g_list_length(windows);
        g_list_free(windows);
        return count;
    };
    const guint windows = windowCount();

    // Each would wait for the user if a dialog were shown.
    EXPECT_EQ(evaluate("alert('a'); window.print(); document.getElementById('file').click();"
                       "return [confirm('b'), prompt('c', 'd')]"),
              "[false,null]");
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(windowCount(), windows);

    // A page that asks before it is left does not hold the kiosk.
    evaluate("window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });"
             "document.body.click();");
    load(server.url("/next.html"));
}

TEST_F(NavigationEndToEndTest, APageThatAsksForCredentialsShowsTheServersAnswerWithoutALoginDialog) {
    server.handle("/protected.html", [](const PageServer::Request&) {
        return PageServer::Response{401, "text/html; charset=utf-8", pageNamed("denied"),
                                    {{"WWW-Authenticate", "Basic realm=\"exam\""}}};
    });
    open();
    // A login dialog would hold the load until someone answered it.
    load(server.url("/protected.html"));
    EXPECT_EQ(evaluate("return document.title"), "\"denied\"");
}

TEST_F(NavigationEndToEndTest, PagesGetNoElementFullScreen) {
    server.page("/page.html", pageNamed("page", "<div id='box'>box</div>"));
    open();
    load(server.url("/page.html"));
    bool entered = false;
    g_signal_connect(webView(), "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, bool* seen) -> gboolean {
                         *seen = true;
                         return FALSE;
                     }),
                     &entered);
    EXPECT_EQ(evaluate("return document.fullscreenEnabled === true"), "false");
    EXPECT_EQ(evaluate("try { await document.getElementById('box').requestFullscreen(); return 'entered'; }"
                       " catch (e) { return 'refused'; }"),
              "\"refused\"");
    EXPECT_FALSE(entered);
    g_signal_handlers_disconnect_by_data(webView(), &entered);
}

TEST_F(NavigationEndToEndTest, SecretReachesThePinnedOriginOnlyAndFollowsItAcrossNavigations) {
    // Each page records the secrets its top window receives.
    const std::string recorder = R"(<script>
        window.received = [];
        const original = window.__ombrixSetAppAuthSecret;
        window.__ombrixSetAppAuthSecret = (secret) => { window.received.push(secret); original(secret); };
        </script>)";
    server.page("/exam.html", pageNamed("exam", recorder));
    server.page("/exam2.html", pageNamed("exam2", recorder));
    server.page("/other.html", pageNamed("other", recorder));
    open();

    // While the landing page is shown there is no origin.
    EXPECT_EQ(bridge->currentAppAuthOrigin(), std::nullopt);

    load(server.url("/exam.html"));
    const auto examOrigin = AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0)));
    EXPECT_EQ(bridge->currentAppAuthOrigin(), examOrigin);
    bridge->setAppAuthCredentials("the-secret", "token-1", examOrigin);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.received") == R"(["the-secret"])"; }));
    EXPECT_EQ(evaluate("return window.ombrixAppAuth.hasSecret()"), "true");
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
    EXPECT_TRUE(bridge->appAuthContext().has_value());

    // Another origin: no secret, no context.
    load(server.url("/other.html", 1));
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(evaluate("return window.received"), "[]");
    EXPECT_FALSE(bridge->appAuthContext().has_value());

    // Back on the pinned origin, another page gets the secret again after it finishes.
    load(server.url("/exam2.html"));
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.received") == R"(["the-secret"])"; }));
    EXPECT_TRUE(bridge->appAuthContext().has_value());
}

// A new session sent by the page shown while it is leaving through a redirect to another
// origin: the secret goes to that page, and the pin is its origin, not the redirect's.
TEST_F(NavigationEndToEndTest, ARedirectInFlightNeitherTakesThePinNorTheSecret) {
    const std::string recorder = R"(<script>
        window.received = [];
        const original = window.__ombrixSetAppAuthSecret;
        window.__ombrixSetAppAuthSecret = (secret) => { window.received.push(secret); original(secret); };
        </script>)";
    server.page("/exam.html", pageNamed("exam", recorder));
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.handle("/redir", [this](const PageServer::Request&) {
        return PageServer::Response{302, "text/html", "", {{"Location", server.url("/slow.html", 1)}}};
    });
    server.handle("/slow.html", [release, recorder](const PageServer::Request&) {
        for (int i = 0; i < 2000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return PageServer::Response{200, "text/html; charset=utf-8", pageNamed("slow", recorder)};
    });
    open();
    load(server.url("/exam.html"));
    const auto examOrigin = AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0)));
    bridge->setAppAuthCredentials("first-secret", "token-1", examOrigin);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.received.length") == "1"; }));

    evaluate("location.href = '/redir'");
    ASSERT_TRUE(waitFor([&] { return server.requestCount("/slow.html") == 1; }));
    settle(std::chrono::milliseconds(100));
    bridge->setAppAuthCredentials("second-secret", "token-2", examOrigin);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.received") == R"(["first-secret","second-secret"])"; }));
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);

    *release = true;
    ASSERT_TRUE(waitFor([&] { return lastFinishedUri() == server.url("/slow.html", 1); }, std::chrono::seconds(20)));
    EXPECT_EQ(evaluate("return document.title"), "\"slow\"");
    settle(std::chrono::milliseconds(300));
    EXPECT_EQ(evaluate("return [window.received.length, window.ombrixAppAuth.hasSecret()]"), "[0,false]");
    EXPECT_EQ(bridge->pinnedAppAuthOrigin(), examOrigin);
    EXPECT_FALSE(bridge->appAuthContext().has_value());
}

// A delivery decided while the old document is shown can reach the web process after the
// next document has committed there, before the view has heard of the commit: only a
// document of the pinned origin may take the secret. The test holds the main loop from
// the moment the next page's response is accepted until that page is shown (it asks the
// server for its image), then delivers: the view still reports the old document, and the
// delivery runs in the next one. Deliveries also go out at every load event.
TEST_F(NavigationEndToEndTest, ADeliveryInFlightNeverLandsInTheNextDocument) {
    server.page("/exam.html", pageNamed("exam"));
    server.page("/next.html", pageNamed("next", "<img src='/shown.png'>"));
    server.handle("/shown.png", [](const PageServer::Request&) { return PageServer::Response{204, "image/png", ""}; });
    const std::string sameSite = server.url("/next.html", 1);
    std::string crossSite = sameSite;
    crossSite.replace(crossSite.find("127.0.0.1"), 9, "localhost");
    open();
    const auto examOrigin = AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0)));

    const gulong atEveryLoadEvent = g_signal_connect_swapped(
        webView(), "load-changed", G_CALLBACK(+[](KioskBridge* target) { target->deliverAppAuthSecretIfPossible(); }),
        bridge.get());
    // Emission hooks run before the view's own handler, which accepts the response.
    bool responseAccepted = false;
    const guint decidePolicy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong responseHook = g_signal_add_emission_hook(
        decidePolicy, 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer accepted) -> gboolean {
            if (g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) *static_cast<bool*>(accepted) = true;
            return TRUE;
        },
        &responseAccepted, nullptr);

    for (const std::string& next : {sameSite, crossSite, sameSite, crossSite}) {
        load(server.url("/exam.html"));
        bridge->setAppAuthCredentials("the-secret", "token-1", examOrigin);
        ASSERT_TRUE(waitFor([&] { return evaluate("return window.ombrixAppAuth.hasSecret()") == "true"; }));
        ASSERT_TRUE(bridge->pinnedAppAuthOrigin().has_value());

        platform::LogCapture logs;
        responseAccepted = false;
        const int shown = server.requestCount("/shown.png");
        evaluate("location.href = " + nlohmann::json(next).dump());
        ASSERT_TRUE(waitFor([&] { return responseAccepted; })) << next;
        // The loop stands still: the view hears nothing of the commit meanwhile.
        ASSERT_TRUE(::waitFor([&] { return server.requestCount("/shown.png") > shown; })) << next;
        bridge->deliverAppAuthSecretIfPossible();

        ASSERT_TRUE(waitFor([&] { return lastFinishedUri() == next && !webkit_web_view_is_loading(webView()); })) << next;
        EXPECT_EQ(evaluate("return [document.title, window.ombrixAppAuth.hasSecret()]"), R"(["next",false])") << next;
        // Its answer came before the one just read: the delivery did reach the next document.
        EXPECT_TRUE(logs.contains("the page changed before the secret arrived")) << next;
    }
    g_signal_remove_emission_hook(decidePolicy, responseHook);
    g_signal_handler_disconnect(webView(), atEveryLoadEvent);
}

TEST_F(NavigationEndToEndTest, SecretForAPageWithoutTheFunctionIsLoggedOnce) {
    server.page("/bare.html", pageNamed("bare", "<script>delete window.__ombrixSetAppAuthSecret;</script>"));
    open();
    load(server.url("/bare.html"));
    platform::LogCapture logs;
    bridge->setAppAuthCredentials("the-secret", "token-1",
                                  AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0))));
    ASSERT_TRUE(waitFor([&] { return !logs.records().empty(); }));
    settle(std::chrono::milliseconds(200));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_THAT(logs.records()[0].message, testing::StartsWith("appAuthSecret deliver failed: "));
    EXPECT_FALSE(logs.contains("the-secret"));
}

}  // namespace
