#pragma once

#include <functional>
#include <memory>

namespace platform {

enum class SignalDisposition { byDefault, ignore };

// A running source of one Unix signal: its handler runs on the main loop each time the
// signal arrives, until the source is cancelled.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Stops the source; idempotent. Destroying a source cancels it.
    virtual void cancel() = 0;
};

// The process's Unix signals: their dispositions and main-loop sources for them.
class SignalHandling {
public:
    virtual ~SignalHandling() = default;
    virtual void setDisposition(int signal, SignalDisposition disposition) = 0;
    virtual std::unique_ptr<SignalSource> makeSource(int signal, std::function<void()> handler) = 0;
};

void setSignalHandling(SignalHandling* signalHandling);
SignalHandling& signalHandling();

}  // namespace platform
