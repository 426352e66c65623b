/*
 * Turns UTF-8 file names into paths and passes each operation on to its files_detail counterpart,
 * which does the platform's work. The two refusal queries also turn failures into text for the
 * caller, while the other operations let them through. The byte-writing loop, the messages of the
 * read failures and the following of symlinks are the same on every platform and are done here.
 */
#include "common/files.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/failures.hpp"
#include "common/files_detail.hpp"
#include "common/text.hpp"

namespace trelk {

std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
    return std::filesystem::path(utf8_to_wide(utf8));
#else
    return std::filesystem::path(std::string(utf8));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    return wide_to_utf8(path.native());
#else
    return path.native();
#endif
}

std::optional<std::string> read_file_bytes(std::string_view file_name) {
    return files_detail::read_file_bytes_at(path_from_utf8(file_name));
}

void hold_file(std::string_view file_name) { files_detail::hold_file_at(path_from_utf8(file_name)); }

std::optional<std::string> write_refusal(std::string_view file_name, WriteLinks links) {
    try {
        return files_detail::write_refusal_at(path_from_utf8(file_name), links);
    } catch (const RuntimeFailure& e) {
        return std::string(e.what());  // a symlink loop
    }
}

void finish_earlier_writes(std::string_view file_name) {
    files_detail::finish_earlier_writes_at(path_from_utf8(file_name));
}

std::optional<std::string> foreign_file_refusal(std::string_view file_name) {
    // FileNotRead derives from RuntimeFailure, so its handler has to come first, or an unanswered
    // question would be returned as a refusal.
    try {
        return files_detail::foreign_refusal_at(path_from_utf8(file_name));
    } catch (const FileNotRead&) {
        // The system could not say whose it is: no guess either way.
        throw;
    } catch (const RuntimeFailure& e) {
        return std::string(e.what());
    }
}

void replace_file_atomically(std::string_view file_name, std::string_view bytes, WriteLinks links) {
    files_detail::replace_file_at(path_from_utf8(file_name), bytes, links);
}

bool write_all(int fd, std::string_view bytes) {
    // A short write only shortens the view: if 4 of 10 bytes go out, the next turn offers the
    // other 6. A count of 0 is taken as a refusal, as trying again could loop forever.
    while (!bytes.empty()) {
        const long long n = files_detail::write_some(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The shift turns bytes into MiB: 16777216 >> 20 is 16.
FileTooLarge::FileTooLarge(const std::filesystem::path& path)
    : FileNotRead(path_to_utf8(path) + ": the file is larger than " + std::to_string(kMaxFileSize >> 20) +
                  " MiB (" + std::to_string(kMaxFileSize) + " bytes), the most that is read") {}

FileReadError::FileReadError(const std::filesystem::path& path, int err)
    : FileNotRead(path_to_utf8(path) +
                  " cannot be read: " + std::error_code(err, std::generic_category()).message()) {}

namespace files_detail {
namespace fs = std::filesystem;

// A relative link counts from the folder of the link itself: /lab/run.sh pointing to ../x becomes
// /lab/../x. A missing file is returned as it is, so it can still be created. The 40th link
// followed ends in the failure, which also stops a loop.
fs::path resolve_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(path, ec)) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    throw RuntimeFailure("Cannot write " + path_to_utf8(path) + ": too many levels of symbolic links");
}

}  // namespace files_detail
}  // namespace trelk
