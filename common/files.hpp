#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelk {

// The whole file; nullopt when it is missing, a directory or unreadable.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Replaces the file's content as one step: a temporary file beside it is
// written, flushed and renamed over it, so a failure leaves the old file as
// it was. The old file's permission bits are kept; a symlink is written
// through to its target. RuntimeFailure when anything fails.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trelk
