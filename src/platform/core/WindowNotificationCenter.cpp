/*
 * Keeps observers in a map ordered by id. Ids count up from 1, so iterating the map follows the
 * order in which observers were added.
 */
#include "platform/core/WindowNotificationCenter.h"

#include <vector>

namespace platform {

WindowObserverId WindowNotificationCenter::add(WindowNotification notification, const Window& window,
                                               std::function<void()> block) {
    const WindowObserverId id = nextId_++;
    observers_.emplace(id, Observer{notification, &window, std::move(block)});
    return id;
}

void WindowNotificationCenter::remove(WindowObserverId observer) { observers_.erase(observer); }

void WindowNotificationCenter::post(WindowNotification notification, const Window& window) {
    // Ids are gathered first, so a block that adds or removes observers neither breaks the loop
    // nor makes an observer added during this post run.
    std::vector<WindowObserverId> matching;
    for (const auto& [id, observer] : observers_) {
        if (observer.notification == notification && observer.window == &window) matching.push_back(id);
    }
    for (WindowObserverId id : matching) {
        auto it = observers_.find(id);
        // Removed by a block that ran earlier in this post.
        if (it == observers_.end()) continue;
        // A copy: the block may remove its own observer while it runs.
        auto block = it->second.block;
        block();
    }
}

}  // namespace platform
