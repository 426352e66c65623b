#pragma once

// What the platform halves of files.cpp share.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace trelk::files_detail {

// Follows a chain of symlinks to the file that is really written.
std::filesystem::path resolve_target(std::filesystem::path path);

using Links = WriteLinks;

// read_file_bytes, hold_file, write_refusal and replace_file_atomically, for
// a path made already.
std::optional<std::string> read_file_bytes_at(const std::filesystem::path& path);
void hold_file_at(const std::filesystem::path& path);
std::optional<std::string> write_refusal_at(const std::filesystem::path& path, Links links);
void finish_earlier_writes_at(const std::filesystem::path& path);
std::optional<std::string> foreign_refusal_at(const std::filesystem::path& path);
void replace_file_at(const std::filesystem::path& path, std::string_view bytes, Links links);

// One write to a descriptor: the bytes written, or -1 with errno set.
long long write_some(int fd, const char* bytes, std::size_t size);

}  // namespace trelk::files_detail
