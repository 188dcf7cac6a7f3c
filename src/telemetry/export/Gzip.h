#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

// The gzip member (RFC 1952) of the data, or nothing when zlib fails.
std::optional<std::string> gzipCompress(std::string_view data);

}  // namespace telemetry
