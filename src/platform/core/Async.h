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
