/*
 * Entries live in shared state, which each Source also reaches through a weak pointer. Entries are
 * never removed, only marked dead, so counting and delivery filter on live. deliver queues each
 * live handler on the main loop.
 */
#include "platform/core/InMemorySignalHandling.h"

#include "platform/core/EventLoop.h"

namespace platform {

class InMemorySignalHandling::Source final : public SignalSource {
public:
    Source(std::weak_ptr<State> state, std::shared_ptr<Entry> entry) : state_(std::move(state)), entry_(std::move(entry)) {}
    ~Source() override { cancel(); }

    void cancel() override {
        // A second cancel, such as the destructor's after an explicit one, returns here and adds
        // no history line. Once the handling object is gone, the entry still dies but nothing is
        // recorded.
        if (!entry_->live) return;
        entry_->live = false;
        if (auto state = state_.lock()) state->history.push_back("cancel " + std::to_string(entry_->signal));
    }

private:
    std::weak_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
};

void InMemorySignalHandling::setDisposition(int signal, SignalDisposition disposition) {
    state_->dispositions[signal] = disposition;
    state_->history.push_back((disposition == SignalDisposition::ignore ? "ignore " : "default ") + std::to_string(signal));
}

std::unique_ptr<SignalSource> InMemorySignalHandling::makeSource(int signal, std::function<void()> handler) {
    auto entry = std::make_shared<Entry>(Entry{signal, std::move(handler)});
    state_->sources.push_back(entry);
    state_->history.push_back("source " + std::to_string(signal));
    return std::make_unique<Source>(state_, entry);
}

void InMemorySignalHandling::deliver(int signal) {
    bool handled = false;
    for (const auto& entry : state_->sources) {
        if (entry->signal != signal || !entry->live) continue;
        handled = true;
        dispatchMain([entry] {
            // Live is checked again when the job runs, so a source cancelled after deliver but
            // before the loop turns does not run its handler.
            if (entry->live) entry->handler();
        });
    }
    // An unset disposition counts as default. After setDisposition(2, ignore), deliver(2) with no
    // live source records nothing.
    if (!handled && disposition(signal) == SignalDisposition::byDefault) state_->fatalSignals.push_back(signal);
}

SignalDisposition InMemorySignalHandling::disposition(int signal) const {
    auto it = state_->dispositions.find(signal);
    return it == state_->dispositions.end() ? SignalDisposition::byDefault : it->second;
}

std::size_t InMemorySignalHandling::liveSourceCount(int signal) const {
    std::size_t count = 0;
    for (const auto& entry : state_->sources) {
        if (entry->signal == signal && entry->live) ++count;
    }
    return count;
}

}  // namespace platform
