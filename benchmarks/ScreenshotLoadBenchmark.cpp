// Screenshots through "ombrix-res" against the same bytes loaded directly: one loopback
// HTTPS server serves the exam page and random-noise PNGs of about 4 MB and 1.1 MB; the
// page loads each image alternately straight from the server and through the resource
// scheme (signed by the application's own fetch), each URL new so that nothing comes from
// a cache, and times each load from setting the source to the image's load event.
// Runs the real kiosk web view on a private Xvfb display. --short: one load of each.
#include "BenchmarkWebView.h"

#include "session/AppAuthSchemeHandler.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

// The benchmark's way to a shared session that trusts its server.
struct AppAuthSchemeHandlerTesting {
    static void useSession(std::shared_ptr<platform::HttpClient> client) {
        AppAuthSchemeHandler::useSession(std::move(client));
    }
};

namespace {

// A PNG of random pixels: as large as its raw pixels, as a camera shot nearly is.
std::string noisePng(int width, int height) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    std::mt19937 random(42);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width * 3; ++x) pixels[y * stride + x] = static_cast<guchar>(random());
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "0", nullptr);
    std::string png(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

constexpr const char* measurement = R"JS(
    const load = (src) => new Promise((resolve, reject) => {
      const image = new Image();
      const start = performance.now();
      image.onload = () => resolve(performance.now() - start);
      image.onerror = () => reject(new Error('not loaded: ' + src));
      image.src = src;
    });
    const results = {};
    for (const name of names) {
      const times = { direct: [], scheme: [], floor: [] };
      for (let i = 0; i < warmUp + runs; ++i) {
        const direct = () => load(location.origin + '/screenshot/' + name + '.png?direct-' + i);
        const scheme = () => load(window.ombrixAppAuth.resourceURL('/screenshot/' + name + '.png?scheme-' + i));
        // Each goes first in every other pair.
        let d, s;
        if (i % 2 === 0) { d = await direct(); s = await scheme(); } else { s = await scheme(); d = await direct(); }
        const f = await load('ombrix-floor:///' + name + '.png?' + i);
        if (i >= warmUp) { times.direct.push(d); times.scheme.push(s); times.floor.push(f); }
      }
      results[name] = times;
    }
    return JSON.stringify(results);)JS";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
    const int runs = quick ? 1 : 21;
    const int warmUp = quick ? 0 : 3;

    const std::map<std::string, std::string> images = {{"4mb", noisePng(1152, 1152)}, {"1mb", noisePng(600, 600)}};
    const std::string page = "<!DOCTYPE html><title>exam</title>";
    TestHttpServer server(
        [&](const TestHttpServer::Request& request) {
            if (request.path == "/exam.html") return TestHttpServer::Reply{200, {{"Content-Type", "text/html"}}, page};
            for (const auto& [name, png] : images) {
                if (request.path == "/screenshot/" + name + ".png") {
                    return TestHttpServer::Reply{200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}, png};
                }
            }
            return TestHttpServer::Reply{404, {}, ""};
        },
        10000);
    const auto authority = makeTestCertificate({.commonName = "Ombrix Benchmark Root", .isAuthority = true});
    TemporaryPemFile anchor(authority);
    const auto port = server.listenHttps(makeTestCertificate({}, &authority), {authority});
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    auto bridge = KioskBridge::create();
    BenchmarkWebView web(bridge);
    // The floor of any custom scheme: the same bytes handed to WebKit from memory at once.
    WebKitWebContext* context = webkit_web_view_get_context(web.webView());
    webkit_web_context_register_uri_scheme(
        context, "ombrix-floor",
        [](WebKitURISchemeRequest* request, gpointer data) {
            const auto& all = *static_cast<const std::map<std::string, std::string>*>(data);
            std::string path = webkit_uri_scheme_request_get_path(request);
            const auto found = all.find(path.substr(1, path.find('.') - 1));
            GBytes* bytes = g_bytes_new_static(found->second.data(), found->second.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(found->second.size()), "image/png");
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        const_cast<std::map<std::string, std::string>*>(&images), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "ombrix-floor");
    AppAuthSchemeHandlerTesting::useSession(platform::makeHttpClient({.additionalTrustAnchors = anchor.path()}));
    // The web view's own loads trust the benchmark's server as the fetch does.
    webkit_website_data_manager_set_tls_errors_policy(webkit_web_view_get_website_data_manager(web.webView()),
                                                      WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    if (!web.load(origin + "/exam.html")) {
        std::fprintf(stderr, "benchmark failed: the exam page did not load\n");
        return 1;
    }
    bridge->setAppAuthCredentials("benchmark-secret", "benchmark-token",
                                  AppAuthSchemeHandler::Origin::init(platform::Url::parse(origin + "/exam.html")));
    if (!web.waitFor([&] { return bridge->appAuthContext().has_value(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "benchmark failed: no screenshot context\n");
        return 1;
    }

    std::string error;
    const std::string body = "const names = ['4mb', '1mb']; const runs = " + std::to_string(runs) +
                             "; const warmUp = " + std::to_string(warmUp) + ";\n" + measurement;
    const auto result = web.run(body, std::chrono::seconds(300), &error);
    if (!result) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.c_str());
        return 1;
    }
    const auto times = nlohmann::json::parse(*result);
    std::printf("%d alternating loads of each image, each new to the caches (ms)\n", runs);
    std::printf("%-6s %10s %8s %12s %8s %8s %8s\n", "image", "bytes", "direct", "ombrix-res", "ratio", "floor", "ratio");
    for (const char* name : {"4mb", "1mb"}) {
        const double direct = median(times[name]["direct"].get<std::vector<double>>());
        const double scheme = median(times[name]["scheme"].get<std::vector<double>>());
        const double floor = median(times[name]["floor"].get<std::vector<double>>());
        std::printf("%-6s %10zu %8.1f %12.1f %8.2f %8.1f %8.2f\n", name, images.at(name).size(), direct, scheme,
                    scheme / direct, floor, floor / direct);
    }
    return 0;
}
