// The application exactly as main.cpp starts it, with one addition for the cold-start
// benchmark: it prints "landing page finished" when the web view finishes loading the
// landing page, and before that how long the start took until the application structure
// (and with it the session key) was made. The bundle to use is the only argument.
#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkNativeView.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {
void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (event != WEBKIT_LOAD_FINISHED || !uri || !std::string(uri).ends_with("landing-page.html")) return;
    std::printf("landing page finished\n");
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    const auto processStart = std::chrono::steady_clock::now();
    EncryptionKeyManager::startGeneratingKeyPair();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <bundle>\n", argv[0]);
        return 2;
    }
    platform::Bundle::setMain(platform::Bundle(argv[1]));
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application;
    // How long the start took up to here, where the application structure has been made.
    std::printf("structure made after %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - processStart).count());
    std::fflush(stdout);
    auto scene = application.body();
    scene.makeContent = [make = scene.makeContent] {
        auto content = make();
        if (auto* view = dynamic_cast<platform::GtkNativeView*>(content.get())) {
            g_signal_connect(view->widget(), "load-changed", G_CALLBACK(loadChanged), nullptr);
        }
        return content;
    };
    return platform::runGtkApplication(application.appDelegate(), scene);
}
