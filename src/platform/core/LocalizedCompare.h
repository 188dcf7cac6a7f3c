#pragma once

#include <string_view>

namespace platform {

// The order file browsers use: locale-aware, case-insensitive first, and numbers inside
// the text compared by their value ("Ethernet 9" before "Ethernet 10"). Negative, zero or
// positive as for strcmp. Texts are UTF-8.
int localizedStandardCompare(std::string_view left, std::string_view right);

}  // namespace platform
