#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Whether JSON text opens more than `levels` arrays and objects inside one another
// (brackets inside strings do not count). Read before parsing: copying, comparing,
// writing and freeing a parsed value recurse once per level, so text from outside the
// process is parsed only when its depth is bounded. Text that is not JSON may give
// either answer; the parser refuses it anyway.
bool jsonNestsDeeperThan(std::string_view text, std::size_t levels);

}  // namespace platform
