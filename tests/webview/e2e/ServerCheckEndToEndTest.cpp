/*
 * Drives the landing page in a real web view through three "Connect" attempts and checks what the
 * page says, whether assessment mode starts and where the view goes. The fixture's members build a
 * root certificate, a server certificate signed by it, a PEM file of the root and an HTTPS exam
 * server. The constructor installs HTTP clients that trust that file as ServerCheck's default
 * services and as the trace pipeline's client factory, and routes the bridge's "checkServerURL"
 * query to the application's handler. The destructor undoes these settings, and the test ends by
 * waiting for a trace export posted to the exam server itself.
 */
#include "WebViewHarness.h"

#include "ExportRequestDecoding.h"
#include "app/AppDelegate.h"
#include "app/OmbrixCandidate.h"
#include "session/ServerCheck.h"
#include "telemetry/OpenTelemetryManager.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

// The landing page in the real web view, its "Connect" checked by the application's own
// handler against an exam server over HTTPS on 127.0.0.1 with a root of the test's own,
// which the check's client, the trace pipeline and the web view are told to trust.
class ServerCheckEndToEndTest : public WebViewHarness {
protected:
    // Members initialise in declaration order, so the root must come before the certificate it
    // signs and before the PEM file written from it; reordering these fields would use an
    // unconstructed certificate.
    TestCertificate authority = makeTestCertificate({.commonName = "Ombrix Test Root", .isAuthority = true});
    TestCertificate serverCertificate = makeTestCertificate({}, &authority);
    TemporaryPemFile authorityFile{authority};
    // Only GET / gets the exam page; every other request, including the POST check and the trace
    // exports, gets an empty 200, so the test tells them apart only through requestsTo.
    TestHttpServer examServer{[](const TestHttpServer::Request& request) {
        if (request.method == "GET" && request.path == "/") {
            return TestHttpServer::Reply{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><title>Exam</title><p>exam"};
        }
        return TestHttpServer::Reply{200, {}, ""};
    }};
    // Declared after examServer and serverCertificate so both exist when the server starts
    // listening; the port is chosen at runtime.
    std::uint16_t examPort = examServer.listenHttps(serverCertificate, {authority});
    AppDelegate delegate;

    ServerCheckEndToEndTest() {
        platform::HttpClientOptions options;
        options.additionalTrustAnchors = authorityFile.path();
        // A copy taken before the redirect and cookie settings, so the trace pipeline's client
        // gets only the extra trust anchor.
        platform::HttpClientOptions checkOptions = options;
        checkOptions.followRedirects = true;
        checkOptions.keepCookies = true;
        // The machine's own network report and the real trace pipeline.
        ServerCheck::setDefaultServices({platform::makeHttpClient(checkOptions), nullptr, nullptr});
        TracePipelineSettings pipeline;
        // Captures options by value, so the factory still works after the constructor has
        // returned.
        pipeline.makeHttpClient = [options] { return platform::makeHttpClient(options); };
        // A short batch delay lets the exported span reach the exam server well inside the test's
        // 15-second wait.
        pipeline.batch.scheduleDelay = std::chrono::milliseconds(200);
        OpenTelemetryManager::shared().setPipelineSettings(pipeline);
        // Captures this so the handler acts on the fixture's own delegate, whose assessment state
        // the test reads afterwards.
        bridge->registerQuery("checkServerURL", "s", [this](KioskBridge::Values values, platform::Completion<JsonValue> answer) {
            OmbrixCandidate::handleCheckServerURL(delegate, values, std::move(answer));
        });
    }

    // Shuts the trace pipeline down before clearing its settings, and ends assessment mode so no
    // state carries into the next test; the short settle lets pending callbacks run before the
    // harness tears the view down.
    ~ServerCheckEndToEndTest() override {
        OpenTelemetryManager::shared().shutdown();
        OpenTelemetryManager::shared().setPipelineSettings({});
        ServerCheck::setDefaultServices({});
        delegate.assessment().endAssessmentMode();
        settle(std::chrono::milliseconds(20));
    }

    void trustInWebView(const TestCertificate& certificate) {
        // The web view is given the leaf followed by the root, a chain it can check against the
        // allowed certificate.
        const std::string pem = certificate.certificatePem + authority.certificatePem;
        GError* error = nullptr;
        GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
        ASSERT_NE(tls, nullptr) << (error ? error->message : "");
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(webView()), tls, "127.0.0.1");
        g_object_unref(tls);
    }

    // Encoding the address as JSON yields a quoted, escaped JavaScript string literal, so any
    // address text is inserted safely into the script.
    void submit(const std::string& address) {
        evaluate("document.getElementById('server-address').value = " + JsonValue(address).encode().value() +
                 "; document.getElementById('connect').click();");
    }
    // evaluate returns JSON text, so the result is parsed to drop the quotes around the status
    // string.
    std::string status() { return JsonValue::parse(evaluate("return document.getElementById('status').innerText")).asString(); }
    bool buttonEnabled() { return evaluate("return !document.getElementById('connect').disabled") == "true"; }

    std::vector<TestHttpServer::Request> requestsTo(const std::string& method, const std::string& path) const {
        std::vector<TestHttpServer::Request> found;
        for (auto& request : examServer.requests()) {
            if (request.method == method && request.path == path) found.push_back(request);
        }
        return found;
    }
};

TEST_F(ServerCheckEndToEndTest, ConnectChecksTheServerStartsAssessmentModeAndOpensTheExam) {
    open();
    trustInWebView(serverCertificate);

    // A refused connection and an untrusted certificate: told in plain words, nothing started.
    const auto refusedPort = [] {
        // The server is destroyed when the lambda returns, so the port it had is left with no
        // listener and the later connection is refused.
        TestHttpServer vanished([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
        return vanished.listenHttp();
    }();
    submit("http://127.0.0.1:" + std::to_string(refusedPort));
    ASSERT_TRUE(waitFor([&] { return status().find("could not be reached") != std::string::npos; }, std::chrono::seconds(20)))
        << status();
    EXPECT_THAT(status(), testing::HasSubstr("Reason: Could not connect to the server."));
    EXPECT_TRUE(buttonEnabled());

    TestHttpServer impostor([](const TestHttpServer::Request&) { return TestHttpServer::Reply{}; });
    // A certificate not signed by the test root: TLS fails before any HTTP request, which is why
    // the impostor's request count stays 0.
    const auto impostorPort = impostor.listenHttps(makeTestCertificate({}));
    // Given with no scheme, as is the exam address below; the application's handler decides the
    // scheme.
    submit("127.0.0.1:" + std::to_string(impostorPort));
    ASSERT_TRUE(waitFor([&] { return status().find("certificate could not be verified") != std::string::npos; },
                        std::chrono::seconds(20)))
        << status();
    EXPECT_EQ(impostor.requestCount(), 0u);
    EXPECT_EQ(delegate.assessment().assessmentState().state(), AssessmentStatus::inactive);

    // The exam server: checked with a POST, assessment mode on, the page goes there.
    const std::string examUrl = "https://127.0.0.1:" + std::to_string(examPort) + "/";
    submit("127.0.0.1:" + std::to_string(examPort));
    // Waits until the view sits on the exact exam URL and has stopped loading, so the title read
    // below belongs to the exam page.
    ASSERT_TRUE(waitFor([&] {
        const char* uri = webkit_web_view_get_uri(webView());
        return uri != nullptr && uri == examUrl && !webkit_web_view_is_loading(webView());
    }, std::chrono::seconds(20)));
    EXPECT_EQ(delegate.assessment().assessmentState().state(), AssessmentStatus::active);
    EXPECT_EQ(evaluate("return document.title"), "\"Exam\"");
    // The check is exactly one POST with an empty body, and opening the exam is the single GET.
    ASSERT_EQ(requestsTo("POST", "/").size(), 1u);
    EXPECT_EQ(requestsTo("POST", "/")[0].body, "");
    EXPECT_EQ(requestsTo("GET", "/").size(), 1u);

    // The traces go to the same host and port.
    ASSERT_TRUE(examServer.waitFor([&] { return !requestsTo("POST", "/telemetry/v1/traces").empty(); },
                                   std::chrono::seconds(15)));
    const auto trace = requestsTo("POST", "/telemetry/v1/traces").front();
    EXPECT_EQ(trace.header("Content-Type"), "application/x-protobuf");
    auto decoded = decodeExportRequest(trace.headers, trace.body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_THAT(spanNames(*decoded), testing::Contains("AssessmentManager.BeginAssessmentMode"));
}

}  // namespace
