#pragma once

#include "platform/core/WebView.h"

#include <array>
#include <memory>
#include <string>

// The web view of the kiosk window: the platform web view plus two things. Four key
// equivalents zoom the page through a fixed ladder of ten steps or reload it, and a
// short context menu of its own (editing commands and "Reload") replaces the platform's.
// Every other key and mouse event goes to the platform web view unchanged.
//
// "Command" is the Mac's name for the primary accelerator; on Linux it is Ctrl (see
// platform/core/InputEvents.h for the whole mapping). Main thread only.
class KioskWKWebView final : public platform::WebViewEventHandler,
                             public platform::MenuTarget,
                             public std::enable_shared_from_this<KioskWKWebView> {
public:
    // Zoom percentages; the page zoom is the step divided by 100.
    static constexpr std::array<int, 10> zoomSteps{50, 67, 75, 90, 100, 110, 125, 150, 175, 200};
    static constexpr int defaultZoomStepIndex = 4;  // 100 percent

    // Makes the platform web view with the configuration and takes over its events.
    // The zoom index starts at 100 percent.
    static std::shared_ptr<KioskWKWebView> create(platform::WebViewBackend& backend,
                                                  std::shared_ptr<platform::WebViewConfiguration> configuration);

    platform::WebView& webView() const { return *webView_; }
    int currentZoomStepIndex() const { return currentZoomStepIndex_; }

    // Command-0, Command-plus (Shift allowed), Command-minus and Command-R; any other
    // event is left to the platform web view (false).
    bool performKeyEquivalent(const platform::KeyEvent& event) override;
    platform::Menu menuForEvent(const platform::MouseEvent& event) override;
    // Shows the kiosk menu; the platform web view never sees the press.
    bool rightMouseDown(const platform::MouseEvent& event) override;
    // A press with Control held shows the kiosk menu; any other goes to the platform.
    bool mouseDown(const platform::MouseEvent& event) override;
    void reloadFromContextMenu();
    void performMenuAction(const std::string& action) override;

    // A new menu: the editing commands that the focused content can perform now, then
    // "Reload", with separators only between groups.
    platform::Menu buildContextMenu();
    // Adds a separator at the end unless the menu is empty or already ends with one.
    static void appendSeparatorIfNeeded(platform::Menu& menu);
    // Drops leading, doubled and trailing separators.
    static void collapseSeparators(platform::Menu& menu);

private:
    explicit KioskWKWebView(std::shared_ptr<platform::WebView> webView) : webView_(std::move(webView)) {}
    void applyZoomStep(int index);
    void popUpContextMenu(const platform::MouseEvent& event);

    std::shared_ptr<platform::WebView> webView_;
    int currentZoomStepIndex_ = defaultZoomStepIndex;
};
