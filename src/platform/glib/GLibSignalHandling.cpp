#include "platform/glib/GLibSignalHandling.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

namespace platform {

namespace {

struct Handler {
    std::function<void()> work;
};

gboolean runHandler(gpointer data) {
    // A copy: the handler may cancel its own source, which frees this closure.
    auto work = static_cast<Handler*>(data)->work;
    work();
    return G_SOURCE_CONTINUE;
}

void freeHandler(gpointer data) { delete static_cast<Handler*>(data); }

class GLibSignalSource final : public SignalSource {
public:
    explicit GLibSignalSource(guint id) : id_(id) {}
    ~GLibSignalSource() override { cancel(); }

    void cancel() override {
        if (id_ == 0) return;
        // Removing the last source of a signal makes GLib give up its catching handler.
        g_source_remove(id_);
        id_ = 0;
    }

private:
    guint id_;
};

}  // namespace

void GLibSignalHandling::setDisposition(int signal, SignalDisposition disposition) {
    struct sigaction action {};
    action.sa_handler = disposition == SignalDisposition::ignore ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

std::unique_ptr<SignalSource> GLibSignalHandling::makeSource(int signal, std::function<void()> handler) {
    const guint id = g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, runHandler, new Handler{std::move(handler)},
                                            freeHandler);
    return std::make_unique<GLibSignalSource>(id);
}

}  // namespace platform
