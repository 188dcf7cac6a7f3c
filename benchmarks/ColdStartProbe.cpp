// The application exactly as main.cpp starts it, with one addition for the cold-start
// benchmark: it prints "landing page finished" when the web view finishes loading the
// landing page, and on the way the moments of its start ("mark <what> <ms>", on the
// monotonic clock): main entered, the application structure made, the web view made
// (its load asked for), the main loop's first turn done (the device backends made and
// the device bridges attached), the load started, the web view's first draw and the session key ready for
// "getEncryptionKey". The bundle to use is the only argument.
#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/core/EventLoop.h"
#include "platform/glib/GLibBundleModules.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkNativeView.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {
void mark(const char* what) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("mark %s %.3f\n", what, std::chrono::duration<double, std::milli>(now).count());
    std::fflush(stdout);
}

void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !std::string(uri).ends_with("landing-page.html")) return;
    if (event == WEBKIT_LOAD_STARTED) mark("load-started");
    if (event != WEBKIT_LOAD_FINISHED) return;
    mark("landing-page-finished");
    std::printf("landing page finished\n");
    std::fflush(stdout);
}

gboolean firstDraw(GtkWidget* view, cairo_t*, gpointer) {
    mark("first-draw");
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(firstDraw), nullptr);
    return FALSE;
}
}  // namespace

int main(int argc, char** argv) {
    mark("main");
    // As the application does, before any thread.
    if (argc == 2) platform::addBundleGioModulesToEnvironment(argv[1]);
    const auto keyGeneration = EncryptionKeyManager::startGeneratingKeyPair();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <bundle>\n", argv[0]);
        return 2;
    }
    platform::Bundle::setMain(platform::Bundle(argv[1]));
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application;
    mark("structure-made");
    // Queued after the device bridges' attach on the first turn.
    platform::dispatchMain([] { mark("first-turn-done"); });
    // What "getEncryptionKey" waits for when the page asks at once: the key manager,
    // made on the main loop once the key's worker is done.
    mark("session-key-asked");
    application.appDelegate().whenEncryptionKeyManagerMade([&application] {
        if (application.appDelegate().encryptionKeyManager()) mark("session-key-ready");
    });
    auto scene = application.body();
    scene.makeContent = [make = scene.makeContent] {
        auto content = make();
        mark("content-made");
        if (auto* view = dynamic_cast<platform::GtkNativeView*>(content.get())) {
            g_signal_connect(view->widget(), "load-changed", G_CALLBACK(loadChanged), nullptr);
            g_signal_connect(view->widget(), "draw", G_CALLBACK(firstDraw), nullptr);
        }
        return content;
    };
    return platform::runGtkApplication(application.appDelegate(), scene);
}
