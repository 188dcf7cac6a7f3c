/*
 * Gives each end-to-end test a GTK window holding the kiosk web view on one shared virtual X
 * display, with a main event loop that the platform layer is pointed at. A test calls open()
 * first; evaluate, load, the waits, the synthetic key and button events and the context-menu
 * helpers all run that loop until a condition holds or a time limit passes. The load-changed
 * handler counts load starts and finishes and keeps the last finished URI, which open, load and
 * the tests wait on. webProcesses finds this process's live WebKit web processes through /proc.
 */
#include "WebViewHarness.h"

#include "app/OmbrixCandidate.h"
#include "platform/gtk/GtkNativeView.h"
#include "webview/ContentView.h"
#include "webview/KioskWebViewHost.h"

#include <filesystem>
#include <unistd.h>
#include <sstream>
#include <fstream>

void WebViewHarness::SetUpTestSuite() {
    // One display for the whole process: GTK connects to it once. It goes when the
    // process ends; kept in memory the leak checker scans, as the optimiser would
    // otherwise drop a pointer nobody reads.
    [[gnu::used]] static XvfbDisplay* display = [] {
        // The display starts before gtk_init so GTK connects to it; the static lambda runs once
        // per process, however many fixtures are made.
        auto* started = new XvfbDisplay();
        gtk_init(nullptr, nullptr);
        return started;
    }();
    (void)display;
}

WebViewHarness::WebViewHarness() {
    // Platform code posts work to the harness loop from here on; the destructor clears it again.
    platform::setMainEventLoop(&loop);
    // Copies the landing page and its script from the build's resources into the test bundle,
    // which the landing page is then loaded from.
    for (const char* name : {"landing-page.html", "AppAuth.js"}) {
        std::filesystem::copy_file(std::filesystem::path(OMBRIX_BUNDLE_RESOURCES) / name,
                                   bundle.root() / "Contents" / "Resources" / name);
    }
    // Every fixture answers getAppInfo, so the landing page gets its app information without a
    // test having to register anything.
    bridge->registerQuery("getAppInfo", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        OmbrixCandidate::handleGetAppInfo(std::move(answer));
    });
    // A GTK critical means a widget was misused (often one already destroyed).
    gtkLogHandler_ = g_log_set_handler(
        "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) { ADD_FAILURE() << "Gtk-CRITICAL: " << message; },
        nullptr);
}

WebViewHarness::~WebViewHarness() {
    // The window, which holds the web view, goes first and the content object after it; the settle
    // then lets WebKit finish the teardown before the loop is detached.
    if (window) gtk_widget_destroy(window);
    content.reset();
    // Let WebKit finish what the teardown started.
    settle(std::chrono::milliseconds(20));
    g_log_remove_handler("Gtk", gtkLogHandler_);
    platform::setMainEventLoop(nullptr);
}

void WebViewHarness::open(KioskWebView::SchemeHandlerFactory schemeHandlers) {
    // With scheme handlers the KioskWebView is wrapped in a KioskWebViewHost; without them a plain
    // ContentView is used.
    content = schemeHandlers
                  ? KioskWebViewHost::make(KioskWebView(bridge, platform::webViewBackend(), std::move(schemeHandlers)))
                  : ContentView::make(bridge);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 700);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView()));
    // Connected before the window is shown, so the landing page's own finish is counted.
    g_signal_connect(webView(), "load-changed", G_CALLBACK(loadChanged), this);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(webView()));
    // open succeeds only once a load has finished on a URI ending in landing-page.html.
    ASSERT_TRUE(waitFor([this] {
        return finished_ > 0 && lastFinishedUri_.ends_with("landing-page.html");
    })) << "the landing page did not finish loading";
}

WebKitWebView* WebViewHarness::webView() const {
    // Null before open() or when the content is not a GtkNativeView.
    auto* native = dynamic_cast<platform::GtkNativeView*>(content.get());
    return native ? WEBKIT_WEB_VIEW(native->widget()) : nullptr;
}

bool WebViewHarness::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // Returns false when the limit passes before the condition holds.
    return loop.runUntil(condition, limit);
}

void WebViewHarness::settle(std::chrono::milliseconds time) {
    // The condition is never true, so the loop runs for the whole time given.
    loop.runUntil([] { return false; }, time);
}

std::string WebViewHarness::evaluate(const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    // The callback gets a heap copy of this shared_ptr and frees it itself, so Outcome stays alive
    // if the wait times out and evaluate returns first.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> outcome(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                (*outcome)->text = std::string("error: ") + error->message;
                g_error_free(error);
            } else {
                // Undefined comes back as the word undefined; any other value as JSON, so the
                // string Exam is returned as "\"Exam\"" with its quotes.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                (*outcome)->text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            (*outcome)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    // On timeout the failure is recorded and the text is still empty.
    EXPECT_TRUE(waitFor([&] { return outcome->done; })) << "script did not finish: " << body;
    return outcome->text;
}

void WebViewHarness::load(const std::string& url) {
    // The finish count taken first keeps an earlier finish from satisfying the wait; the URI must
    // also match exactly.
    const int before = finished_;
    webkit_web_view_load_uri(webView(), url.c_str());
    ASSERT_TRUE(waitFor([&] { return finished_ > before && lastFinishedUri_ == url; })) << "did not load " << url;
}

// Static GObject callback; data is the harness passed at connection time in open().
void WebViewHarness::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebViewHarness*>(data);
    if (event == WEBKIT_LOAD_STARTED) ++self->started_;
    if (event == WEBKIT_LOAD_FINISHED) {
        ++self->finished_;
        const char* uri = webkit_web_view_get_uri(view);
        self->lastFinishedUri_ = uri ? uri : "";
    }
}

void WebViewHarness::pressKey(guint keyval, guint state) {
    GdkDisplay* gdkDisplay = gtk_widget_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Looks up a hardware keycode for the keyval; when none is found, the keycode and group fall
    // back to 0.
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdkDisplay), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The event holds its own reference to the GDK window, which gdk_event_free releases.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdkDisplay)));
        // Handed straight to GTK's dispatch, not through the X server, so the web view sees it at
        // once.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

void WebViewHarness::pressButton(guint button, guint state, GdkEventType type) {
    GtkWidget* widget = GTK_WIDGET(webView());
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    // A point 40 pixels in from the view's corner, inside the view at the window size set in
    // open().
    event->button.x = 40;
    event->button.y = 40;
    event->button.state = state;
    event->button.button = button;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdkDisplay)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

std::vector<std::string> WebViewHarness::openContextMenu(guint button, guint state) {
    // Closing earlier menus first means the menu found afterwards is the one this press opened.
    closeContextMenus();
    pressButton(button, state);
    // The wait's result is not checked; with no menu shown the label list comes back empty.
    waitFor([this] { return shownContextMenu() != nullptr; }, std::chrono::seconds(2));
    return contextMenuLabels();
}

GtkMenuShell* WebViewHarness::shownContextMenu() const {
    // Returns the first visible menu attached to the web view, or null.
    for (GList* entry = gtk_menu_get_for_attach_widget(GTK_WIDGET(webView())); entry; entry = entry->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(entry->data))) return GTK_MENU_SHELL(entry->data);
    }
    return nullptr;
}

std::vector<std::string> WebViewHarness::contextMenuLabels() const {
    std::vector<std::string> labels;
    GtkMenuShell* menu = shownContextMenu();
    if (!menu) return labels;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = items; entry; entry = entry->next) {
        GtkWidget* item = GTK_WIDGET(entry->data);
        // Separators are listed as "-" so label lists keep their positions.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) labels.push_back("-");
        else labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    }
    g_list_free(items);
    return labels;
}

void WebViewHarness::activateContextMenuItem(const std::string& label) {
    GtkMenuShell* menu = shownContextMenu();
    ASSERT_NE(menu, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    bool found = false;
    for (GList* entry = items; entry; entry = entry->next) {
        GtkWidget* item = GTK_WIDGET(entry->data);
        // Separators have no label to compare, so they are skipped.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item) || label != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) continue;
        gtk_menu_shell_activate_item(menu, item, TRUE);
        found = true;
        break;
    }
    g_list_free(items);
    EXPECT_TRUE(found) << label;
}

void WebViewHarness::closeContextMenus() {
    // Only the menus shown: one WebKit attached and never showed is WebKit's to destroy.
    while (GtkMenuShell* menu = shownContextMenu()) gtk_widget_destroy(GTK_WIDGET(menu));
}

std::vector<pid_t> webProcesses() {
    std::vector<pid_t> found;
    std::error_code error;
    // The error_code keeps iteration from throwing; a /proc entry that is not a process has no
    // readable stat, no '(' in its text, and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        const auto open = stat.find('(');
        // The name in parentheses can itself contain ')', so the last one marks its end; the state
        // and parent pid follow it after a space.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Only live direct children of this process count, and the kernel keeps at most 15
        // characters of a process name, so the match uses that shortened name.
        if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") {
            found.push_back(static_cast<pid_t>(std::stoi(stat.substr(0, open))));
        }
    }
    return found;
}
