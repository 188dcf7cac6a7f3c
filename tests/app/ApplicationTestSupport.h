#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the tests that run the real application binary share: waiting on conditions,
// reading what it wrote, finding its child processes and typing into its display.

// Polls the condition until it holds (true) or the limit passes (false).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The whole text of a file; empty when it cannot be read.
std::string contents(const std::filesystem::path& file);

// The live (not yet exited) child of the parent whose command name is the given one.
std::optional<pid_t> liveChildNamed(pid_t parent, const std::string& name);

// Whether no process of that id exists any more.
bool isGone(pid_t pid);

// Runs xdotool with the arguments on the display and waits for it (at most 10 s).
void xdotool(const std::string& display, std::vector<std::string> arguments);
