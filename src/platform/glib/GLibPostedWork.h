#pragma once

#include <glib.h>

#include <functional>

namespace platform {

// Queues work to run once on the thread that runs `context` (the global default context
// when null). Safe from any thread; never runs inline. The closure goes with its source,
// whether it ran or the context went first. What the poster wrote before posting is
// published to the work in a way ThreadSanitizer sees, which GLib's own lock is not.
void postToContext(GMainContext* context, std::function<void()> work, int priority = G_PRIORITY_DEFAULT);

}  // namespace platform
