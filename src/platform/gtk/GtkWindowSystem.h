#pragma once

#include "platform/core/WindowSystem.h"

#include <memory>

namespace platform {

// The application's GTK top-level windows (popups and offscreen windows left out), in
// the order GTK made them, and the display's monitors as screens. Needs GTK
// initialised; main thread only. The header shows no GTK type.
class GtkWindowSystem final : public WindowSystem {
public:
    GtkWindowSystem();
    ~GtkWindowSystem() override;

    std::vector<std::shared_ptr<Window>> windows() override;
    std::vector<Rect> screens() const override;
    // GTK has no window tabs: the setting is kept and changes nothing.
    void setAllowsAutomaticWindowTabbing(bool allows) override { allowsTabbing_ = allows; }
    bool allowsAutomaticWindowTabbing() const override { return allowsTabbing_; }
    WindowObserverId addObserver(WindowNotification notification, const Window& window,
                                 std::function<void()> block) override;
    void removeObserver(WindowObserverId observer) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool allowsTabbing_ = true;
};

}  // namespace platform
