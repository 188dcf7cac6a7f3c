#pragma once

#include "platform/core/Error.h"

#include <optional>
#include <vector>

namespace platform {

// The system's input menu, rebuilt after the input-source preferences were written
// back so that it shows the user's own sources again.
class InputMenu {
public:
    virtual ~InputMenu() = default;
    // Nothing on success; the error when the refresh could not be started.
    virtual std::optional<Error> refresh() = 0;
};

// Linux desktops keep no input-menu agent that caches the preferences: there is nothing
// to refresh.
class NoInputMenu final : public InputMenu {
public:
    std::optional<Error> refresh() override { return std::nullopt; }
};

// Counts refreshes and can fail them, for tests.
class InMemoryInputMenu final : public InputMenu {
public:
    std::optional<Error> refresh() override {
        ++refreshes;
        return failure;
    }
    int refreshes = 0;
    std::optional<Error> failure;
};

}  // namespace platform
