#pragma once

#include <string>

// Stops the program at once: writes "Fatal error: <message>" to standard error and aborts.
[[noreturn]] void fatalStop(const std::string& message);
