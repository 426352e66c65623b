#pragma once

#include <string>
#include <string_view>

namespace trelk {

// The text as a JSON string, quotes included. Bytes are taken as they are:
// callers hand in UTF-8.
std::string json_string(std::string_view text);

}  // namespace trelk
