#pragma once

#include "bridge/KioskBridge.h"
#include "platform/glib/GLibEventLoop.h"
#include "support/TestEnvironment.h"
#include "webview/KioskWebView.h"

#include "PageServer.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

// The live web processes that this test process started (WebKit may keep a spare one).
std::vector<pid_t> webProcesses();

// The real kiosk web view in a window on a private Xvfb display, with the bundle's own
// landing page and user script, a page bridge answering "getAppInfo", and a web server
// for test pages on 127.0.0.1. Everything waits on conditions with a time limit.
class WebViewHarness : public testing::Test {
protected:
    static void SetUpTestSuite();

    WebViewHarness();
    ~WebViewHarness() override;

    // Shows the web view host in a window and waits for the landing page. By default
    // the host is made as the application makes it; a factory replaces the scheme handler.
    void open(KioskWebView::SchemeHandlerFactory schemeHandlers = nullptr);
    WebKitWebView* webView() const;

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Lets the loop run for the given time: only to show that something does NOT happen.
    void settle(std::chrono::milliseconds time);

    // Runs body as an async function in the page's main frame and page world; answers
    // the JSON text of its result, or "error: <message>".
    std::string evaluate(const std::string& body);
    // Loads the URL and waits for it to finish.
    void load(const std::string& url);
    int loadsStarted() const { return started_; }
    int loadsFinished() const { return finished_; }
    const std::string& lastFinishedUri() const { return lastFinishedUri_; }

    // Key presses go to the window, as the X server would deliver them.
    void pressKey(guint keyval, guint state);
    // A button press on the web view (GDK_2BUTTON_PRESS, GDK_3BUTTON_PRESS: the extra
    // event GDK adds for a double or triple click).
    void pressButton(guint button, guint state, GdkEventType type = GDK_BUTTON_PRESS);
    // Presses the button and waits for the context menu it opens; answers its labels
    // ("-" for a separator), or nothing when no menu opened. The menu stays open.
    std::vector<std::string> openContextMenu(guint button, guint state);
    // The labels of the context menu now shown for the web view.
    std::vector<std::string> contextMenuLabels() const;
    void activateContextMenuItem(const std::string& label);
    void closeContextMenus();

    platform::GLibEventLoop loop;
    TemporaryBundle bundle;
    PageServer server;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::shared_ptr<platform::NativeView> content;
    GtkWidget* window = nullptr;

private:
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    // The context menu attached to the web view and shown (WebKit may attach one of its
    // own that it never shows), or null.
    GtkMenuShell* shownContextMenu() const;
    guint gtkLogHandler_ = 0;
    int started_ = 0;
    int finished_ = 0;
    std::string lastFinishedUri_;
};
