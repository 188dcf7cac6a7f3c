#include "platform/glib/GLibEventLoop.h"

#include "platform/glib/GLibPostedWork.h"

#include <glib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

struct GLibEventLoop::Impl {
    std::thread::id mainThread = std::this_thread::get_id();
    // Timer ids are ours; each maps to the GLib source that runs it, so a cancel after
    // the source has gone finds nothing.
    std::unordered_map<TimerId, guint> sources;
    TimerId nextId = 1;
};

namespace {

// The closure lives exactly as long as its GLib source: it is freed by the source's
// destroy notifier, whether the source ran, was removed, or repeated many times.
struct TimerWork {
    GLibEventLoop::Impl* loop;
    TimerId id;
    bool repeating;
    std::function<void()> work;
};

gboolean runTimer(gpointer data) {
    auto* timer = static_cast<TimerWork*>(data);
    if (!timer->repeating) timer->loop->sources.erase(timer->id);
    // Copy first: the work may cancel its own timer, which frees this closure.
    auto work = timer->work;
    const bool repeating = timer->repeating;
    work();
    return repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeTimer(gpointer data) { delete static_cast<TimerWork*>(data); }

}  // namespace

GLibEventLoop::GLibEventLoop() : impl_(std::make_unique<Impl>()) {}

GLibEventLoop::~GLibEventLoop() {
    for (const auto& [id, source] : impl_->sources) g_source_remove(source);
}

void GLibEventLoop::post(std::function<void()> work) {
    postToContext(nullptr, std::move(work));
}

TimerId GLibEventLoop::schedule(Duration delay, std::function<void()> work, bool repeating) {
    const TimerId id = impl_->nextId++;
    auto* timer = new TimerWork{impl_.get(), id, repeating, std::move(work)};
    const auto milliseconds = static_cast<guint>(std::max<Duration::rep>(0, delay.count()));
    impl_->sources[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, runTimer, timer, freeTimer);
    return id;
}

void GLibEventLoop::cancel(TimerId id) {
    auto it = impl_->sources.find(id);
    if (it == impl_->sources.end()) return;
    const guint source = it->second;
    impl_->sources.erase(it);
    g_source_remove(source);
}

bool GLibEventLoop::isMainThread() const { return std::this_thread::get_id() == impl_->mainThread; }

bool GLibEventLoop::runUntil(const std::function<bool()>& condition, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A short wake-up keeps the deadline honest when no source is ready. Holding a
        // reference lets us destroy it whether or not it has fired.
        GSource* wake = g_timeout_source_new(10);
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
    }
    return true;
}

}  // namespace platform
