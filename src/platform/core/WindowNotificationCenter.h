#pragma once

#include "platform/core/WindowSystem.h"

#include <functional>
#include <map>

namespace platform {

// Block observers of window notifications, keyed by notification and window. The
// window-system backends post here on the main thread.
class WindowNotificationCenter {
public:
    WindowObserverId add(WindowNotification notification, const Window& window, std::function<void()> block);
    void remove(WindowObserverId observer);
    // Runs, in the order they were added, the observers registered at the time of the
    // post for that notification and window; one removed meanwhile is skipped.
    void post(WindowNotification notification, const Window& window);
    std::size_t observerCount() const { return observers_.size(); }

private:
    struct Observer {
        WindowNotification notification;
        const Window* window;
        std::function<void()> block;
    };
    std::map<WindowObserverId, Observer> observers_;
    WindowObserverId nextId_ = 1;
};

}  // namespace platform
