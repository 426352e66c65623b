#pragma once

// What the platform halves of files.cpp share.

#include <filesystem>

namespace trelk::files_detail {

// Follows a chain of symlinks to the file that is really written.
std::filesystem::path resolve_target(std::filesystem::path path);

}  // namespace trelk::files_detail
