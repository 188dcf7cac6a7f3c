#include "platform/glib/GLibPostedWork.h"

#include <atomic>

namespace platform {

namespace {

struct PostedWork {
    explicit PostedWork(std::function<void()> posted) : work(std::move(posted)) {
        published.store(true, std::memory_order_release);
    }
    std::function<void()> work;
    // GLib hands the closure over under its own futex-based lock, which ThreadSanitizer
    // cannot see; this release and the acquire before the closure is run or freed say the same.
    std::atomic<bool> published{false};
};

gboolean runPostedOnce(gpointer data) {
    auto* posted = static_cast<PostedWork*>(data);
    (void)posted->published.load(std::memory_order_acquire);
    posted->work();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
    auto* posted = static_cast<PostedWork*>(data);
    (void)posted->published.load(std::memory_order_acquire);
    delete posted;
}

}  // namespace

void postToContext(GMainContext* context, std::function<void()> work, int priority) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, runPostedOnce, new PostedWork(std::move(work)), freePosted);
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace platform
