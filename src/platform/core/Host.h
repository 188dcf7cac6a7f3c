#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The computer's name as people see it: the "pretty" host name that the system's
// settings keep in /etc/machine-info (PRETTY_HOSTNAME), absent when none is set.
std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The host name of the machine (gethostname), "localhost" when it cannot be read.
std::string hostName();

}  // namespace platform
