#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failures.hpp"

namespace trelk {

// The most a file we read may hold. Configuration and scripts are small; the
// limit keeps a mistaken or hostile file from eating the machine's memory.
constexpr std::size_t kMaxFileSize = std::size_t{16} * 1024 * 1024;

// A file larger than kMaxFileSize; the message names the file and the limit.
class FileTooLarge : public RuntimeFailure {
public:
    explicit FileTooLarge(const std::filesystem::path& path);
};

// The whole file; nullopt when it is missing, unreadable or not a regular
// file (a directory, FIFO, device or socket is never opened for reading, so
// it cannot block). FileTooLarge beyond kMaxFileSize.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Replaces the file's content. Normally as one step: a temporary file beside
// it is written, given the old file's mode, owner and group, flushed and
// renamed over it. When no temporary file can be made in the folder, the
// owner cannot be kept (and the file may be written), or the file has other
// hard links, the file is written in place instead, and its old bytes are
// put back if that write fails. A file that is not a regular file is refused. A symlink is written through to
// its target. A failure leaves the old file's bytes, mode and owner as they were: RuntimeFailure.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trelk
