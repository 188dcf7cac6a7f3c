/*
 * Reads the pretty host name from a machine-info file and the system host name, each with its own
 * fallback.
 */
#include "platform/core/Host.h"

#include <climits>
#include <fstream>
#include <unistd.h>

namespace platform {

namespace {

// machine-info is an environment-like file: KEY=VALUE, the value optionally quoted,
// with backslash escapes inside double quotes.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash takes the next character literally unless it sits just before the closing
        // quote, so "a\"b" in double quotes gives a"b.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        text.push_back(value[i]);
    }
    return text;
}

}  // namespace

std::optional<std::string> localizedComputerName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string name = unquoted(line.substr(key.size()));
        // An empty value is skipped, so a later PRETTY_HOSTNAME line can still supply a name.
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so the name stays
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace platform
