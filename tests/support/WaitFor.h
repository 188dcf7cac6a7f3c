#pragma once

#include <chrono>
#include <functional>

// Polls the condition until it holds (true) or the limit passes (false).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A generous limit of the test's own (how long a window may take to appear, say),
// stretched by the factor in OMBRIX_TEST_TIME_SCALE: the sanitizer builds set it, since
// their instrumented programs run several times slower. Never for a bound that the
// product promises, which a test must measure as it is.
std::chrono::milliseconds generousLimit(std::chrono::milliseconds limit);
