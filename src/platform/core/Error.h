#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace platform {

// A platform error travels as a value: domain, code, description and user info,
// plus the name of the error's own type for span attributes ("PlatformError" for
// errors of the platform layer, the enumeration's name for the application's own).
struct Error {
    Error() = default;
    Error(std::string domain, std::int64_t code, std::string description = {}, std::string typeName = "PlatformError")
        : domain(std::move(domain)), code(code), description(std::move(description)), typeName(std::move(typeName)) {}

    std::string domain;
    std::int64_t code = 0;
    std::string description;  // empty when the error has no description of its own
    std::map<std::string, std::string> userInfo;
    std::string typeName = "PlatformError";

    // The description, or the platform's generic text when the error has none.
    std::string localizedDescription() const;

    bool operator==(const Error&) const = default;
};

}  // namespace platform
