/*
 * Without a description, the text names domain and code, such as "(X error 5.)".
 */
#include "platform/core/Error.h"

namespace platform {

std::string Error::localizedDescription() const {
    if (!description.empty()) return description;
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace platform
