/*
 * Polls a condition every 10 ms against a steady-clock deadline, and stretches test limits by a
 * factor read once from the environment.
 */
#include "support/WaitFor.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // With a zero limit the condition is still checked once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::chrono::milliseconds generousLimit(std::chrono::milliseconds limit) {
    // Evaluated once per process; unset, unparsable or below-1 values give 1, so limits only grow.
    // E.g. 2.5 turns 4000 ms into 10000 ms, with fractions of a millisecond truncated.
    static const double scale = [] {
        const char* text = std::getenv("OMBRIX_TEST_TIME_SCALE");
        if (text == nullptr) return 1.0;
        try {
            const double value = std::stod(text);
            return value >= 1.0 ? value : 1.0;
        } catch (const std::exception&) {
            return 1.0;
        }
    }();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * scale));
}
