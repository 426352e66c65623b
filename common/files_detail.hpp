#pragma once

// What the platform halves of files.cpp share.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelk::files_detail {

// Follows a chain of symlinks to the file that is really written.
std::filesystem::path resolve_target(std::filesystem::path path);

// read_file_bytes and replace_file_atomically, for a path made already.
std::optional<std::string> read_file_bytes_at(const std::filesystem::path& path);
// write_refusal for the file that is really written (symlinks resolved).
std::optional<std::string> write_refusal_at(const std::filesystem::path& target);
void replace_file_at(const std::filesystem::path& path, std::string_view bytes);

// One write to a descriptor: the bytes written, or -1 with errno set.
long long write_some(int fd, const char* bytes, std::size_t size);

}  // namespace trelk::files_detail
