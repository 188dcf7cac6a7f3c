/*
 * Puts the application's kiosk content view in a GTK window and drives it by turning the GLib loop
 * until a condition holds or a time limit passes. The constructor registers that loop as the main
 * event loop, copies the landing page and user script into the temporary bundle, makes the content
 * view and waits for its first load. The destructor tears down in reverse order. load and run hook
 * one-time handlers or callbacks, then poll them through waitFor.
 */
#include "BenchmarkWebView.h"

#include "platform/gtk/GtkNativeView.h"
#include "webview/ContentView.h"

#include <cstdlib>
#include <filesystem>

BenchmarkWebView::BenchmarkWebView(std::shared_ptr<KioskBridge> bridge) : bridge_(std::move(bridge)) {
    // No desktop session here: settings from memory, not from a D-Bus service that
    // would be started for the occasion and end the process when it goes.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    gtk_init(nullptr, nullptr);
    // The loop is registered before the content view is made and is cleared only in the
    // destructor, after the last turn.
    platform::setMainEventLoop(&loop_);
    // copy_file with default options fails if the target already exists, so each bundle_ takes
    // these files once.
    for (const char* name : {"landing-page.html", "AppAuth.js"}) {
        std::filesystem::copy_file(std::filesystem::path(OMBRIX_BUNDLE_RESOURCES) / name,
                                   bundle_.root() / "Contents" / "Resources" / name);
    }
    content_ = ContentView::make(bridge_);
    // A reference dynamic_cast throws std::bad_cast if the content is not a GtkNativeView.
    webView_ = WEBKIT_WEB_VIEW(dynamic_cast<platform::GtkNativeView&>(*content_).widget());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 700);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
    gtk_widget_show_all(window_);
    // Waits until a URI is set and no load is pending; the result is ignored, so construction goes
    // on after 20 s either way.
    waitFor([&] { return !webkit_web_view_is_loading(webView_) && webkit_web_view_get_uri(webView_); },
            std::chrono::seconds(20));
}

BenchmarkWebView::~BenchmarkWebView() {
    gtk_widget_destroy(window_);
    content_.reset();
    // A 20 ms turn whose condition never holds lets pending teardown work run before the loop is
    // unregistered.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(20));
    platform::setMainEventLoop(nullptr);
}

bool BenchmarkWebView::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return loop_.runUntil(condition, limit);
}

bool BenchmarkWebView::load(const std::optional<std::string>& url, std::chrono::milliseconds limit) {
    struct Seen {
        bool finished = false;
        bool failed = false;
    } seen;
    // seen lives on this stack frame; both handlers are disconnected before returning, so they
    // never outlive it.
    const gulong changed = g_signal_connect(webView_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                               if (event == WEBKIT_LOAD_FINISHED) static_cast<Seen*>(data)->finished = true;
                                           }),
                                           &seen);
    const gulong failed = g_signal_connect(webView_, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                                               static_cast<Seen*>(data)->failed = true;
                                               return FALSE;
                                           }),
                                           &seen);
    if (url) {
        webkit_web_view_load_uri(webView_, url->c_str());
    } else {
        webkit_web_view_reload(webView_);
    }
    const bool done = waitFor([&] { return seen.finished; }, limit);
    g_signal_handler_disconnect(webView_, changed);
    g_signal_handler_disconnect(webView_, failed);
    // True only if FINISHED came within the limit and no load-failed was seen.
    return done && !seen.failed;
}

std::optional<std::string> BenchmarkWebView::run(const std::string& body, std::chrono::milliseconds limit,
                                                 std::string* error) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> text;
        std::string error;
    };
    // The callback holds its own heap copy of this pointer, so after a timeout it can still write
    // into Outcome once run has returned.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        webView_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& outcome = **held;
            GError* failure = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
            if (failure) {
                outcome.error = failure->message;
                g_error_free(failure);
            } else {
                char* text = jsc_value_to_string(value);
                // A null string from the value becomes an empty text.
                outcome.text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            outcome.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!waitFor([&] { return outcome->done; }, limit)) {
        if (error) *error = "the script did not finish in time";
        return std::nullopt;
    }
    // On success this sets *error to the empty string.
    if (error) *error = outcome->error;
    return outcome->text;
}
