#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Asynchronous operations in this code base take a completion callback and return at
// once; the callback is called exactly once, later, with the result. An operation that
// must finish on the main thread says so and hops there itself (runOnMain). This is the
// one model used for everything that may "suspend": handlers, fetches, waiters.
template <class T>
using Completion = std::function<void(T)>;

// A completion that runs at most once, however often and from whichever threads it is
// called: the first call wins, later ones are ignored. When every copy has gone without
// a call (an operation that dropped its completion), it runs once with whenDropped()'s
// value, on the thread that let the last copy go; without whenDropped it then never
// runs. The one helper for "exactly once" answers: replies, completions, outcomes.
template <class T>
Completion<T> exactlyOnce(Completion<T> completion, std::function<T()> whenDropped = nullptr) {
    struct State {
        std::atomic<bool> called{false};
        Completion<T> completion;
        std::function<T()> whenDropped;
        ~State() {
            // No copy is left, so nothing can call concurrently.
            if (!called.load() && whenDropped && completion) completion(whenDropped());
        }
    };
    auto state = std::make_shared<State>();
    state->completion = std::move(completion);
    state->whenDropped = std::move(whenDropped);
    return [state](T value) {
        if (state->called.exchange(true)) return;
        // Only the first caller gets here: the completion is released once it has run.
        auto run = std::move(state->completion);
        state->completion = nullptr;
        run(std::move(value));
    };
}

// Cancellation of a piece of work. Cancelling is idempotent and safe from any thread;
// callbacks registered before or after the cancel run exactly once.
class CancellationToken {
public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled) return;
            state_->cancelled = true;
            callbacks.swap(state_->callbacks);
        }
        for (auto& callback : callbacks) callback();
    }

    bool isCancelled() const {
        std::lock_guard lock(state_->mutex);
        return state_->cancelled;
    }

    // Runs the callback when the token is cancelled (at once when it already is).
    void onCancel(std::function<void()> callback) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->cancelled) {
                state_->callbacks.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::function<void()>> callbacks;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform
