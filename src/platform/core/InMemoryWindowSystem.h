#pragma once

#include "platform/core/WindowNotificationCenter.h"
#include "platform/core/WindowSystem.h"

#include <memory>
#include <optional>
#include <vector>

namespace platform {

class InMemoryWindowSystem;

// A window kept in memory. Tests decide when it becomes visible and when the user takes
// it out of full screen; full-screen changes are reported later, on the main loop, like
// the platform's animated transitions.
class InMemoryWindow final : public Window, public std::enable_shared_from_this<InMemoryWindow> {
public:
    class Button final : public WindowButton {
    public:
        // A constructor of its own: with only a member initializer, std::optional<Button>
        // inside the enclosing class finds Button not default-constructible under clang.
        Button() : enabled_(true) {}
        bool isEnabled() const override { return enabled_; }
        void setEnabled(bool enabled) override { enabled_ = enabled; }

    private:
        bool enabled_;
    };

    InMemoryWindow(InMemoryWindowSystem& system, std::string title, std::uint64_t styleMask, bool hasZoomButton);

    std::string title() const override { return title_; }
    bool isVisible() const override { return visible_ && !closed_; }
    double alphaValue() const override { return alpha_; }
    void setAlphaValue(double alpha) override { alpha_ = alpha; }
    Point frameOrigin() const override { return frame_.origin; }
    void setFrameOrigin(Point origin) override { frame_.origin = origin; }
    std::uint64_t styleMask() const override { return styleMask_; }
    void setStyleMask(std::uint64_t mask) override { styleMask_ = mask; }
    std::uint64_t collectionBehavior() const override { return collectionBehavior_; }
    void setCollectionBehavior(std::uint64_t behavior) override { collectionBehavior_ = behavior; }
    WindowTabbingMode tabbingMode() const override { return tabbingMode_; }
    void setTabbingMode(WindowTabbingMode mode) override { tabbingMode_ = mode; }
    WindowButton* standardWindowButton(WindowButtonKind kind) override;
    void toggleFullScreen() override;
    bool isFullScreen() const override { return fullScreen_; }
    void close() override;

    // The tests' hands.
    void setVisible(bool visible) { visible_ = visible; }
    void setFrame(Rect frame) { frame_ = frame; }
    Rect frame() const { return frame_; }
    // The user leaves full screen (the exit is reported later).
    void exitFullScreenByUser();
    bool isClosed() const { return closed_; }
    int toggleCount() const { return toggleCount_; }

private:
    void changeFullScreenLater(bool fullScreen);

    InMemoryWindowSystem& system_;
    std::string title_;
    bool visible_ = false;
    bool closed_ = false;
    bool fullScreen_ = false;
    double alpha_ = 1.0;
    Rect frame_{{100, 100}, {1024, 768}};
    std::uint64_t styleMask_;
    std::uint64_t collectionBehavior_ = 0;
    WindowTabbingMode tabbingMode_ = WindowTabbingMode::automatic;
    std::optional<Button> zoomButton_;
    int toggleCount_ = 0;
};

// Windows and screens kept in memory, in the order the test made them.
class InMemoryWindowSystem final : public WindowSystem {
public:
    static constexpr std::uint64_t standardStyleMask = WindowStyleMask::titled | WindowStyleMask::closable |
                                                       WindowStyleMask::miniaturizable | WindowStyleMask::resizable;

    std::shared_ptr<InMemoryWindow> addWindow(std::string title, std::uint64_t styleMask = standardStyleMask,
                                              bool hasZoomButton = true);
    void setScreens(std::vector<Rect> screens) { screens_ = std::move(screens); }

    std::vector<std::shared_ptr<Window>> windows() override;
    std::vector<Rect> screens() const override { return screens_; }
    void setAllowsAutomaticWindowTabbing(bool allows) override { allowsTabbing_ = allows; }
    bool allowsAutomaticWindowTabbing() const override { return allowsTabbing_; }
    WindowObserverId addObserver(WindowNotification notification, const Window& window,
                                 std::function<void()> block) override;
    void removeObserver(WindowObserverId observer) override { notifications_.remove(observer); }

    // How often the window list was read: one read per window search.
    int windowListReads() const { return windowListReads_; }
    std::size_t observerCount() const { return notifications_.observerCount(); }
    WindowNotificationCenter& notifications() { return notifications_; }

private:
    std::vector<std::shared_ptr<InMemoryWindow>> windows_;
    std::vector<Rect> screens_{{{0, 0}, {1440, 900}}};
    bool allowsTabbing_ = true;
    int windowListReads_ = 0;
    WindowNotificationCenter notifications_;
};

}  // namespace platform
