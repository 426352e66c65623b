#pragma once

// What the platform halves of search_reasons.cpp give it.

#include <optional>
#include <string>

#include "main_window/window_api.hpp"

namespace trelk::search_reasons_detail {

// What to do about a port the user may not open, where the system says (on
// POSIX, the group and mode of its device node); none where it does not.
std::optional<Fact> permission_advice(const std::string& device);

}  // namespace trelk::search_reasons_detail
