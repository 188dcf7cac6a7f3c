#pragma once

#include "platform/core/SignalHandling.h"

namespace platform {

// Unix signals through GLib: sources are GLib's Unix signal sources on the default main
// context (the main loop), dispositions are set with sigaction. While a GLib source of a
// signal exists, GLib's own catching handler is that signal's action, so the signal no
// longer ends the process by itself.
class GLibSignalHandling final : public SignalHandling {
public:
    void setDisposition(int signal, SignalDisposition disposition) override;
    std::unique_ptr<SignalSource> makeSource(int signal, std::function<void()> handler) override;
};

}  // namespace platform
