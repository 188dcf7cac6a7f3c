#pragma once

#include <string>

namespace platform {

// The usual reason phrase for an HTTP status code ("Not Found"); a phrase of its own
// for 0, the status of a response that is not an HTTP response.
std::string localizedStringForStatusCode(int statusCode);

}  // namespace platform
