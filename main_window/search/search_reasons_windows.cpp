#include "main_window/search/search_reasons_detail.hpp"

namespace trelk::search_reasons_detail {

// A COM port has no owning group or mode that the user could change.
std::optional<Fact> permission_advice(const std::string& /*device*/) { return std::nullopt; }

}  // namespace trelk::search_reasons_detail
