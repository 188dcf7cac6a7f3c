// The application as main.cpp makes it, with one addition for the end-to-end tests:
// SIGUSR2 starts assessment mode the way a successful server check does, and the
// outcome is printed ("harness: assessment mode active" or "harness: assessment mode
// failed: " and the error), and the end of the delegate's applicationWillTerminate is
// printed too ("harness: clean-up done"). SIGWINCH makes the page count keys and clicks
// and prints what it counted ("not loaded" before the landing page has loaded); with the
// argument --ask-bridge the page also asks "getAppInfo" through the page bridge and the
// reply is printed ("harness: bridge: " and the reply's text); with
// --page-requests-shutdown it makes the page send "ShutdownRequested" instead and prints
// "harness: page: sent" ("not loaded" before the page has loaded). With the
// argument --hold-session-key the session key's generation never ends by itself: it gives
// up only when asked to stop, as at the process's end. With --trace-collector PORT
// CERTIFICATE the trace pipeline sends to https://127.0.0.1:PORT/v1/traces, trusting that
// certificate, and holds every span until it is shut down. With --lose-display-at-step N
// FILE the clean-up prints "harness: clean-up step N" before its step N (0 the helper's
// stop, then audio, battery, brightness, keyboard, assessment mode's end, telemetry; 7
// after the last step) and waits there until FILE exists: the test ends the X server
// meanwhile and then makes the file. The bundle is the build's application bundle.
#include "app/OmbrixCandidate.h"
#include "platform/core/Bundle.h"
#include "platform/core/Processes.h"
#include "platform/core/SignalHandling.h"
#include "platform/core/StandardOutput.h"
#include "platform/glib/GLibBundleModules.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/linux/LinuxBackends.h"
#include "session/EncryptionKeyManager.h"
#include "support/OpenTelemetryManagerTesting.h"
#include "telemetry/OpenTelemetryManager.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// The application's delegate, with a line printed once its termination callback is done.
class ReportingDelegate final : public platform::ApplicationDelegate {
public:
    explicit ReportingDelegate(platform::ApplicationDelegate& delegate) : delegate_(delegate) {}
    void applicationDidFinishLaunching() override { delegate_.applicationDidFinishLaunching(); }
    void applicationWillTerminate() override {
        delegate_.applicationWillTerminate();
        platform::printLine("harness: clean-up done");
    }

private:
    platform::ApplicationDelegate& delegate_;
};

WebKitWebView* findWebView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    WebKitWebView* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
            found = findWebView(GTK_WIDGET(item->data));
        }
        g_list_free(children);
    }
    return found;
}

// The web view of the kiosk window, if it has one yet.
WebKitWebView* kioskWebView() {
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && view == nullptr; item = item->next) {
        view = findWebView(GTK_WIDGET(item->data));
    }
    g_list_free(toplevels);
    return view;
}

// Runs a script in the page of the kiosk window and prints "harness: page: " and its
// result as text.
void runInPage(const char* script) {
    WebKitWebView* view = kioskWebView();
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            gchar* text = value ? jsc_value_to_string(value) : nullptr;
            platform::printLine(std::string("harness: page: ") + (text ? text : "(no result)"));
            g_free(text);
            if (value) g_object_unref(value);
        },
        nullptr);
}

// The page asks the page bridge for "getAppInfo"; prints "harness: bridge: " and the
// reply's text, "undefined" for the empty reply, or why it could not be asked.
void askThroughThePage() {
    WebKitWebView* view = kioskWebView();
    if (view == nullptr) return;
    static constexpr char body[] =
        "if (!window.webkit || !window.webkit.messageHandlers.kioskBridge) return 'no bridge';"
        "return String(await window.webkit.messageHandlers.kioskBridge.postMessage('[\"getAppInfo\"]'));";
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            gchar* text = value ? jsc_value_to_string(value) : nullptr;
            platform::printLine(std::string("harness: bridge: ") +
                                (text ? text : error ? error->message : "(no result)"));
            g_free(text);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
        },
        nullptr);
}

// The pipeline sends to the test's collector and exports only when it is shut down.
void sendTracesTo(const std::string& port, const std::string& certificate) {
    TracePipelineSettings settings;
    settings.makeHttpClient = [certificate](const platform::HttpClientOptions& options) {
        auto trusting = options;
        trusting.additionalTrustAnchors = certificate;
        return platform::makeHttpClient(trusting);
    };
    settings.batch.scheduleDelay = std::chrono::hours(1);
    OpenTelemetryManagerTesting::setPipelineSettings(std::move(settings));
    OpenTelemetryManager::shared().configureEndpoint("127.0.0.1", std::stoll(port), "/v1/traces");
}

// Announces the step and waits, at most a minute, for the test to have ended the display.
void awaitDisplayLoss(int step, const std::filesystem::path& displayGone) {
    platform::printLine("harness: clean-up step " + std::to_string(step));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(displayGone) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The application's own clean-up steps, the display lost before the given one.
AppDelegate::MakeCleanupSteps losingTheDisplayAt(int step, std::filesystem::path displayGone) {
    return [step, displayGone](AppDelegate& delegate) {
        auto steps = delegate.componentCleanupSteps();
        std::function<void()>* inOrder[] = {&steps.stopLoaderProcess,   &steps.detachAudioBridge,
                                            &steps.detachBatteryBridge, &steps.detachBrightnessBridge,
                                            &steps.detachKeyboardBridge, &steps.endAssessmentMode,
                                            &steps.shutdownTelemetry};
        const int count = static_cast<int>(std::size(inOrder));
        for (int index = 0; index < count; ++index) {
            *inOrder[index] = [index, count, step, displayGone, run = std::move(*inOrder[index])] {
                if (index == step) awaitDisplayLoss(step, displayGone);
                run();
                if (index == count - 1 && step == count) awaitDisplayLoss(step, displayGone);
            };
        }
        return steps;
    };
}

}  // namespace

int main(int argc, char** argv) {
    platform::Bundle::setMain(platform::Bundle(OMBRIX_BUNDLE_ROOT));
    platform::recordStartEnvironment();
    platform::addBundleGioModulesToEnvironment(OMBRIX_BUNDLE_ROOT);
    bool holdSessionKey = false;
    bool askBridge = false;
    bool pageRequestsShutdown = false;
    std::optional<std::pair<std::string, std::string>> traceCollector;
    AppDelegate::MakeCleanupSteps cleanupSteps;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold-session-key") == 0) {
            holdSessionKey = true;
        } else if (std::strcmp(argv[i], "--ask-bridge") == 0) {
            askBridge = true;
        } else if (std::strcmp(argv[i], "--page-requests-shutdown") == 0) {
            pageRequestsShutdown = true;
        } else if (std::strcmp(argv[i], "--trace-collector") == 0 && i + 2 < argc) {
            traceCollector.emplace(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (std::strcmp(argv[i], "--lose-display-at-step") == 0 && i + 2 < argc) {
            cleanupSteps = losingTheDisplayAt(std::atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        }
    }
    if (holdSessionKey) {
        EncryptionKeyManager::setKeyGenerator([](std::stop_token stop) -> platform::Result<platform::RsaPrivateKeyPtr> {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });
            return platform::Error("harness", 0, "the session key was held");
        });
    }
    // As main.cpp: the key's generation runs from the first moment and its handle goes last.
    const auto keyGeneration = EncryptionKeyManager::startGeneratingKeyPair();
    platform::LinuxBackends backends({.kioskWindowTitle = primaryWindowTitle});
    OmbrixCandidate application(cleanupSteps);
    if (traceCollector) sendTracesTo(traceCollector->first, traceCollector->second);
    auto startAssessment = platform::signalHandling().makeSource(SIGUSR2, [&application] {
        application.appDelegate().assessment().beginAssessmentMode([](std::optional<platform::Error> error) {
            platform::printLine(error ? "harness: assessment mode failed: " + error->localizedDescription()
                                      : std::string("harness: assessment mode active"));
        });
    });
    // SIGWINCH makes the page count keys and clicks (from the first one on) and prints
    // what it counted so far. Until the landing page has loaded it prints "not loaded":
    // counters set up in the view's first, empty document would go with it, and a test
    // that clicked then would see its click lost.
    auto followPage = platform::signalHandling().makeSource(SIGWINCH, [askBridge, pageRequestsShutdown] {
        if (askBridge) askThroughThePage();
        if (pageRequestsShutdown) {
            return runInPage("(() => { if (document.readyState !== 'complete' || location.protocol === 'about:')"
                             "  return 'not loaded';"
                             "window.webkit.messageHandlers.kioskBridge.postMessage("
                             "  JSON.stringify(['ShutdownRequested', true]));"
                             "return 'sent'; })()");
        }
        runInPage("(() => { if (document.readyState !== 'complete' || location.protocol === 'about:')"
                  "  return 'not loaded';"
                  "if (window.__clicks === undefined) { window.__typed = ''; window.__clicks = 0;"
                  "addEventListener('keydown', e => { window.__typed += e.key; }, true);"
                  "addEventListener('mousedown', () => { window.__clicks += 1; }, true); }"
                  "return 'typed=' + window.__typed + ' clicks=' + window.__clicks; })()");
    });
    ReportingDelegate delegate(application.appDelegate());
    return platform::runGtkApplication(delegate, application.body());
}
