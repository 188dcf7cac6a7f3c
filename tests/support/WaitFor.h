#pragma once

#include <chrono>
#include <functional>

// Polls the condition until it holds (true) or the limit passes (false).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
