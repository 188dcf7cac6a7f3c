#pragma once

#include <chrono>
#include <optional>

namespace platform {

// When the process that runs a web view's page ends unasked (a crash, a memory limit),
// the view is blank until it loads again. The platform's default is to reload the page,
// within a small limit on ends in a row: a page that takes its process down at every
// load is not loaded for ever. A page that has finished loading and stayed up for a
// while starts the count afresh.
class ContentProcessRecovery {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int maximumReloadsInARow = 3;
    static constexpr std::chrono::seconds stableAfter{30};

    // The page's process ended at that time: whether to load the page again.
    bool shouldReloadAfterProcessEnd(Clock::time_point now);
    // A load of the page finished at that time.
    void loadFinished(Clock::time_point now);

    int endsInARow() const { return endsInARow_; }

private:
    int endsInARow_ = 0;
    // The first load that finished since the latest end of the process.
    std::optional<Clock::time_point> finishedSinceEnd_;
};

}  // namespace platform
