#include "WebViewHarness.h"

#include "session/AppAuthSchemeHandler.h"
#include "support/HostileBodies.h"
#include "support/TestHttpServer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

// The tests' way to a smaller limit on a resource's size, so that going past it is quick.
struct AppAuthSchemeHandlerTesting {
    static void limitBodySize(std::size_t maximum) { AppAuthSchemeHandler::limitBodySize(maximum); }
};

namespace {

using ResourceSchemeEndToEndTest = WebViewHarness;

std::string tinyPng() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string png(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

// Answers by the last part of the path; keeps the URLs it was asked for.
class ScriptedSchemeHandler final : public platform::UrlSchemeHandler {
public:
    void startURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>& task) override {
        const auto url = task->requestUrl();
        requested.push_back(url ? url->absoluteString() : "(none)");
        const std::string path = url ? url->absoluteString() : "";
        auto ends = [&](const char* suffix) { return path.ends_with(suffix); };
        if (ends("/ok.png")) {
            task->didReceiveResponse({200, {{"Content-Type", "image/png; charset=binary"}, {"X-Extra", "1"}}, "", *url});
            task->didReceiveData(png);
            task->didFinish();
        } else if (ends("/not-found.png")) {
            task->didReceiveResponse({404, {{"Content-Type", "image/png"}}, "", *url});
            task->didReceiveData(png);
            task->didFinish();
        } else if (ends("/refused.png")) {
            task->didFailWithError(platform::Error("NSURLErrorDomain", -1013, "authentication required"));
        } else if (ends("/later.png")) {
            held = task;  // answered by the test
        }
        // Anything else is dropped without an outcome.
    }
    void stopURLSchemeTask(const std::shared_ptr<platform::UrlSchemeTask>&) override { ++stops; }

    const std::string png = tinyPng();
    std::vector<std::string> requested;
    std::shared_ptr<platform::UrlSchemeTask> held;
    int stops = 0;
};

constexpr const char* imageProbe = R"(
    window.images = {};
    window.probe = (name, src) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(window.images[name] = 'loaded ' + image.naturalWidth + 'x' + image.naturalHeight);
      image.onerror = () => resolve(window.images[name] = 'failed');
      image.src = src;
    });)";

// What WebKit made of each scheme response: its status and MIME type. (WebKit keeps
// the headers too but shows them only for http and https URLs.)
struct SeenResponses {
    std::map<std::string, std::string> byUri;

    static void started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
        g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* finished, gpointer seen) {
                             WebKitURIResponse* response = webkit_web_resource_get_response(finished);
                             if (!response) return;
                             static_cast<SeenResponses*>(seen)->byUri[webkit_web_resource_get_uri(finished)] =
                                 std::to_string(webkit_uri_response_get_status_code(response)) + " " +
                                 webkit_uri_response_get_mime_type(response);
                         }),
                         data);
    }
};

TEST_F(ResourceSchemeEndToEndTest, SchemeTasksDeliverResponsesAndFailuresToThePage) {
    auto handler = std::make_shared<ScriptedSchemeHandler>();
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title>");
    open([handler](KioskWebView::ContextProvider) { return handler; });
    load(server.url("/exam.html"));
    SeenResponses seen;
    g_signal_connect(webView(), "resource-load-started", G_CALLBACK(SeenResponses::started), &seen);
    evaluate(imageProbe);

    const std::string base = "ombrix-res:" + server.origin(0) + "/screenshot/";
    const std::string outcomes = evaluate("return await Promise.all(["
                                          "probe('ok', '" + base + "ok.png'), "
                                          "probe('notFound', '" + base + "not-found.png'), "
                                          "probe('refused', '" + base + "refused.png'), "
                                          "probe('dropped', '" + base + "dropped.png')])");
    // WebKit draws an image of this scheme whatever its status; the status is still passed on.
    EXPECT_EQ(outcomes, R"(["loaded 3x2","loaded 3x2","failed","failed"])");
    ASSERT_TRUE(waitFor([&] { return seen.byUri.size() >= 2; }));
    EXPECT_EQ(seen.byUri[base + "ok.png"], "200 image/png");
    EXPECT_EQ(seen.byUri[base + "not-found.png"], "404 image/png");
    EXPECT_THAT(handler->requested, testing::UnorderedElementsAre(base + "ok.png", base + "not-found.png",
                                                                   base + "refused.png", base + "dropped.png"));

    // A task answered later still reaches the page once answered.
    evaluate("probe('later', '" + base + "later.png')");
    ASSERT_TRUE(waitFor([&] { return handler->held != nullptr; }));
    handler->held->didReceiveResponse({200, {{"Content-Type", "image/png"}}, "", *handler->held->requestUrl()});
    handler->held->didReceiveData(handler->png);
    handler->held->didFinish();
    handler->held.reset();
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.images.later") == "\"loaded 3x2\""; }));
    // Tasks that had their outcome, or were dropped (and so failed), were not stopped.
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->stops, 0);
    g_signal_handlers_disconnect_by_data(webView(), &seen);
}

TEST_F(ResourceSchemeEndToEndTest, ScreenshotsLoadSignedWhileThePinnedPageIsShownAndFailOtherwise) {
    const std::string png = tinyPng();
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title>");
    server.page("/elsewhere.html", "<!DOCTYPE html><title>elsewhere</title>");
    // The exam server answers only requests that carry the session's token and a signature.
    server.handle("/screenshot/shot.png", [png](const PageServer::Request& request) {
        const bool signedRequest = request.header("Cookie") == "token=session-token" && request.header("X-App-Auth") &&
                                   request.header("X-App-Timestamp");
        if (!signedRequest) return PageServer::Response{401, "text/plain", "not signed"};
        return PageServer::Response{200, "image/png", png};
    });
    open();  // the application's own scheme handler
    load(server.url("/exam.html"));
    evaluate(imageProbe);
    auto probe = [&](const std::string& name) {
        return evaluate("return await probe('" + name + "', window.ombrixAppAuth.resourceURL('/screenshot/shot.png?" +
                        name + "'))");
    };

    // No session yet: no context, so nothing is even asked of the server.
    EXPECT_EQ(probe("before"), "\"failed\"");
    EXPECT_EQ(server.requestCount("/screenshot/shot.png"), 0);

    bridge->setAppAuthCredentials("session-secret", "session-token",
                                  AppAuthSchemeHandler::Origin::init(platform::Url::parse(server.origin(0))));
    ASSERT_TRUE(waitFor([&] { return bridge->appAuthContext().has_value(); }));
    EXPECT_EQ(probe("pinned"), "\"loaded 3x2\"");
    EXPECT_EQ(server.requestCount("/screenshot/shot.png"), 1);

    // A page of another origin gets no context, even for the pinned origin's screenshots.
    load(server.url("/elsewhere.html", 1));
    evaluate(imageProbe);
    const std::string pinnedShot = "ombrix-res:" + server.url("/screenshot/shot.png?elsewhere");
    EXPECT_EQ(evaluate("return await probe('elsewhere', '" + pinnedShot + "')"), "\"failed\"");
    EXPECT_EQ(server.requestCount("/screenshot/shot.png"), 1);

    // Back on the pinned origin the context is there again.
    load(server.url("/exam.html"));
    evaluate(imageProbe);
    EXPECT_EQ(probe("back"), "\"loaded 3x2\"");
}

TEST_F(ResourceSchemeEndToEndTest, UserScriptTurnsSameOriginScreenshotUrlsIntoTheResourceScheme) {
    server.page("/exam/page.html", "<!DOCTYPE html><title>exam</title>");
    open([](KioskWebView::ContextProvider) { return std::make_shared<ScriptedSchemeHandler>(); });
    load(server.url("/exam/page.html"));
    const std::string results = evaluate(R"(
        const convert = window.ombrixAppAuth.resourceURL;
        return [convert('/screenshot/1.png?size=2'), convert('../screenshot'), convert(location.origin + '/screenshots/a'),
                convert('/other/1.png'), convert('http://elsewhere.example/screenshot/1.png'), convert('ombrix-res:x')];)");
    const std::string origin = server.origin(0);
    EXPECT_EQ(JsonValue::parse(results),
              JsonValue::array({"ombrix-res:" + origin + "/screenshot/1.png?size=2", "ombrix-res:" + origin + "/screenshot",
                                "ombrix-res:" + origin + "/screenshots/a", "/other/1.png",
                                "http://elsewhere.example/screenshot/1.png", "ombrix-res:x"}));
}

// WebKitGTK has no stop call: a request the page abandons is stopped when WebKit lets
// go of it, and nothing reaches it afterwards.
TEST_F(ResourceSchemeEndToEndTest, ARequestThePageAbandonsIsStopped) {
    auto handler = std::make_shared<ScriptedSchemeHandler>();
    server.page("/exam.html", "<!DOCTYPE html><title>exam</title>");
    server.page("/next.html", "<!DOCTYPE html><title>next</title>");
    open([handler](KioskWebView::ContextProvider) { return handler; });
    load(server.url("/exam.html"));
    evaluate(imageProbe);
    evaluate("probe('later', 'ombrix-res:" + server.origin(0) + "/screenshot/later.png')");
    ASSERT_TRUE(waitFor([&] { return handler->held != nullptr; }));
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->stops, 0);

    load(server.url("/next.html"));
    ASSERT_TRUE(waitFor([&] { return handler->stops == 1; }));
    // A late outcome for the stopped task goes nowhere.
    handler->held->didReceiveResponse({200, {{"Content-Type", "image/png"}}, "", *handler->held->requestUrl()});
    handler->held->didReceiveData(handler->png);
    handler->held->didFinish();
    handler->held.reset();
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(evaluate("return document.title"), "\"next\"");
}

// WebKit gets a screenshot's answer while its body is still arriving, and the exam
// server sees the abandoned request's connection closed soon after the page has gone,
// not when the 60-second deadline ends it.
TEST_F(ResourceSchemeEndToEndTest, TheBodyStreamsAndTheServerSeesAnAbandonedScreenshotRequestGoSoon) {
    TestHttpServer exam([](const TestHttpServer::Request& request) {
        if (request.path == "/exam.html") {
            return TestHttpServer::Reply{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>exam</title>"};
        }
        if (request.path == "/screenshot/stall.png") return TestHttpServer::Reply{200, {{"Content-Type", "image/png"}}, "", true};
        return TestHttpServer::Reply{404, {}, ""};
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(exam.listenHttp());
    server.page("/next.html", "<!DOCTYPE html><title>next</title>");
    open();  // the application's own scheme handler
    load(origin + "/exam.html");
    bridge->setAppAuthCredentials("session-secret", "session-token",
                                  AppAuthSchemeHandler::Origin::init(platform::Url::parse(origin)));
    ASSERT_TRUE(waitFor([&] { return bridge->appAuthContext().has_value(); }));
    // Set when WebKit has the response of a resource started from now on.
    static bool responded;
    responded = false;
    g_signal_connect(webView(), "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
                         g_signal_connect(resource, "notify::response",
                                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { responded = true; }), nullptr);
                     }),
                     &responded);
    evaluate("const image = new Image(); image.src = window.ombrixAppAuth.resourceURL('/screenshot/stall.png');"
             "document.body.append(image);");
    ASSERT_TRUE(waitFor([&] { return exam.requestCount() == 2; }));
    // The stalled body never ends: the response came ahead of it.
    EXPECT_TRUE(waitFor([&] { return responded; }));
    g_signal_handlers_disconnect_by_data(webView(), &responded);
    EXPECT_EQ(exam.abandonedCount(), 0u);

    const auto left = std::chrono::steady_clock::now();
    load(server.url("/next.html"));
    ASSERT_TRUE(waitFor([&] { return exam.abandonedCount() == 1; }, std::chrono::seconds(5)));
    const auto closedAfter = std::chrono::steady_clock::now() - left;
    EXPECT_LT(closedAfter, std::chrono::seconds(5));
    RecordProperty("closed_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()));
}

// A gzip body of about 3 MB that decodes to 3 GiB of zeros, whole.
std::string wholeGzipBomb() {
    auto source = gzipBomb(std::size_t{3072} * 1024 * 1024);
    std::string bomb;
    for (auto piece = source(); !piece.empty(); piece = source()) bomb += piece;
    return bomb;
}

// A field of /proc/<pid>/status, in KiB; 0 when the process is gone.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Starts a process's peak resident size (VmHWM) afresh from what it holds now.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The exam server of the size tests: a page, and screenshots that are a gzip bomb, an
// endless chunked body, or a noise image of 4 MB; every body in chunks of 64 KiB.
class SizeTestServer {
public:
    SizeTestServer()
        : server_([this](const TestHttpServer::Request& request) { return answer(request); }),
          origin_("http://127.0.0.1:" + std::to_string(server_.listenHttp())) {}

    const std::string& origin() const { return origin_; }
    TestHttpServer& http() { return server_; }
    const std::string& image() const { return image_; }

private:
    static TestHttpServer::Reply chunked(std::string type, std::function<std::optional<std::string>()> chunks,
                                         TestHttpServer::Headers extra = {}) {
        extra.emplace_back("Content-Type", std::move(type));
        // The exam server lets its page read screenshots with fetch too.
        extra.emplace_back("Access-Control-Allow-Origin", "*");
        TestHttpServer::Reply reply{200, std::move(extra), ""};
        reply.chunks = std::move(chunks);
        return reply;
    }
    static std::function<std::optional<std::string>()> piecesOf(const std::string& bytes) {
        auto offset = std::make_shared<std::size_t>(0);
        return [&bytes, offset]() -> std::optional<std::string> {
            if (*offset >= bytes.size()) return std::nullopt;
            std::string piece = bytes.substr(*offset, 64 * 1024);
            *offset += piece.size();
            return piece;
        };
    }

    TestHttpServer::Reply answer(const TestHttpServer::Request& request) {
        if (request.path == "/exam.html") return {200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>exam</title>"};
        if (request.path.starts_with("/screenshot/bomb")) {
            // With little buffered on the way, the server is still writing when the client goes.
            auto reply = chunked("image/png", piecesOf(bomb_), {{"Content-Encoding", "gzip"}});
            reply.sendBuffer = 16 * 1024;
            return reply;
        }
        if (request.path.starts_with("/screenshot/endless")) {
            return chunked("image/png", [] { return std::optional<std::string>(std::string(64 * 1024, 'x')); });
        }
        if (request.path.starts_with("/screenshot/noise")) return chunked("image/png", piecesOf(image_));
        return {404, {}, ""};
    }

    static std::string noisePng() {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1200, 1100);
        std::mt19937 random(7);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < 1100; ++y) {
            for (int x = 0; x < 1200 * 3; ++x) pixels[y * stride + x] = static_cast<guchar>(random());
        }
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "0", nullptr);
        std::string png(buffer, size);
        g_free(buffer);
        g_object_unref(pixbuf);
        return png;
    }

    const std::string bomb_ = wholeGzipBomb();
    const std::string image_ = noisePng();
    TestHttpServer server_;
    std::string origin_;
};

constexpr const char* sizeProbe = R"(
    window.outcomes = {};
    window.viaFetch = async (name, src) => {
      try {
        const bytes = new Uint8Array(await (await fetch(src)).arrayBuffer());
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        window.outcomes[name] = 'loaded ' + bytes.length + ' ' + Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
      } catch (error) {
        window.outcomes[name] = 'failed';
      }
    };
    window.viaImage = (name, src) => {
      const image = new Image();
      image.onload = () => window.outcomes[name] = 'loaded ' + image.naturalWidth + 'x' + image.naturalHeight;
      image.onerror = () => window.outcomes[name] = 'failed';
      image.src = src;
      document.body.append(image);
    };)";

std::string sha256(const std::string& bytes) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text = digest;
    g_free(digest);
    return text;
}

// Whatever a screenshot's server sends, and however small on the wire, what the page is
// given stays within the resource limit: a body that decodes past it, or never ends,
// ends the page's load with an error and its connection, and neither the application
// (this process) nor the page's web process holds more than tens of MiB meanwhile.
// A screenshot within the limit still arrives byte for byte.
TEST_F(ResourceSchemeEndToEndTest, AScreenshotPastTheSizeLimitFailsAndMemoryStaysBounded) {
    constexpr std::size_t limit = 8 * 1024 * 1024;  // above the 4 MB image
    constexpr long boundKiB = 64 * 1024;  // where the bodies decode to GiBs
    AppAuthSchemeHandlerTesting::limitBodySize(limit);
    SizeTestServer exam;
    open();  // the application's own scheme handler
    load(exam.origin() + "/exam.html");
    bridge->setAppAuthCredentials("session-secret", "session-token",
                                  AppAuthSchemeHandler::Origin::init(platform::Url::parse(exam.origin())));
    ASSERT_TRUE(waitFor([&] { return bridge->appAuthContext().has_value(); }));
    evaluate(sizeProbe);

    auto outcomeOf = [&](const std::string& name) {
        std::string outcome = "null";
        waitFor([&] { return (outcome = evaluate("return window.outcomes." + name + " ?? null")) != "null"; },
                std::chrono::seconds(20));
        return outcome;
    };
    // A screenshot within the limit arrives byte for byte. (This also makes the web
    // process take its first fetch and image, which are not what is measured below.)
    evaluate("window.viaFetch('noiseByFetch', window.ombrixAppAuth.resourceURL('/screenshot/noise.png?fetch'))");
    EXPECT_EQ(outcomeOf("noiseByFetch"), "\"loaded " + std::to_string(exam.image().size()) + " " + sha256(exam.image()) + "\"");
    evaluate("window.viaImage('noiseByImage', window.ombrixAppAuth.resourceURL('/screenshot/noise.png?image'))");
    EXPECT_EQ(outcomeOf("noiseByImage"), "\"loaded 1200x1100\"");
    evaluate("document.body.replaceChildren()");

    struct Case {
        const char* name;
        const char* loader;
        const char* path;
    };
    const Case cases[] = {{"bombByFetch", "viaFetch", "/screenshot/bomb.png"},
                          {"bombByImage", "viaImage", "/screenshot/bomb.png"},
                          {"endlessByFetch", "viaFetch", "/screenshot/endless.png"},
                          {"endlessByImage", "viaImage", "/screenshot/endless.png"}};
    const auto webProcess = webProcesses();
    ASSERT_FALSE(webProcess.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t abandoned = exam.http().abandonedCount();
        std::map<pid_t, long> before;
        for (pid_t pid : webProcess) {
            resetPeak(pid);
            before[pid] = statusKiB(pid, "VmRSS");
        }
        resetPeak(::getpid());
        const long ownBefore = statusKiB(::getpid(), "VmRSS");
        long ownPeak = ownBefore;
        evaluate(std::string("window.") + c.loader + "('" + c.name + "', window.ombrixAppAuth.resourceURL('" + c.path +
                 "?" + c.name + "'))");
        // Given up early when memory runs away, so that a fault does not take the machine.
        std::string outcome = "null";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (outcome == "null" && std::chrono::steady_clock::now() < deadline) {
            waitFor([&] { return (ownPeak = std::max(ownPeak, statusKiB(::getpid(), "VmRSS"))) - ownBefore > 4 * boundKiB; },
                    std::chrono::milliseconds(100));
            if (ownPeak - ownBefore > 4 * boundKiB) break;
            outcome = evaluate(std::string("return window.outcomes.") + c.name + " ?? null");
        }
        ownPeak = std::max(ownPeak, statusKiB(::getpid(), "VmHWM"));
        EXPECT_LT(ownPeak - ownBefore, boundKiB) << "application: from " << ownBefore << " KiB to " << ownPeak << " KiB";
        for (pid_t pid : webProcess) {
            const long peak = statusKiB(pid, "VmHWM");
            EXPECT_LT(peak - before[pid], boundKiB) << "web process " << pid << ": from " << before[pid] << " KiB to " << peak;
            RecordProperty(std::string(c.name) + "_web_process_peak_growth_kib", static_cast<int>(peak - before[pid]));
        }
        RecordProperty(std::string(c.name) + "_application_peak_growth_kib", static_cast<int>(ownPeak - ownBefore));
        EXPECT_EQ(outcome, "\"failed\"");
        // The server sees the connection closed, well before its 30 s.
        EXPECT_TRUE(exam.http().waitFor([&] { return exam.http().abandonedCount() == abandoned + 1; }));
        if (HasFailure()) break;
    }
    AppAuthSchemeHandlerTesting::limitBodySize(AppAuthSchemeHandler::maximumBodySize);
}

}  // namespace
