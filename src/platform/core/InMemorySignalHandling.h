#pragma once

#include "platform/core/SignalHandling.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Signals simulated in memory: nothing reaches the process. deliver() stands for the
// kernel raising a signal; every live source of it runs its handler on the main loop.
// A signal with no live source and the default disposition "ends the process", which
// is recorded instead.
class InMemorySignalHandling final : public SignalHandling {
public:
    void setDisposition(int signal, SignalDisposition disposition) override;
    std::unique_ptr<SignalSource> makeSource(int signal, std::function<void()> handler) override;

    void deliver(int signal);

    SignalDisposition disposition(int signal) const;
    std::size_t liveSourceCount(int signal) const;
    // Every disposition change, source made and source cancelled, in order, e.g.
    // "ignore 2", "source 2", "cancel 2", "default 2".
    const std::vector<std::string>& history() const { return state_->history; }
    // Signals that would have ended the process.
    const std::vector<int>& fatalSignals() const { return state_->fatalSignals; }

private:
    struct Entry {
        int signal;
        std::function<void()> handler;
        bool live = true;
    };
    struct State {
        std::map<int, SignalDisposition> dispositions;
        std::vector<std::shared_ptr<Entry>> sources;
        std::vector<std::string> history;
        std::vector<int> fatalSignals;
    };
    class Source;

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
