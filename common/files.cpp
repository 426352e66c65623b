#include "common/files.hpp"

#include <string>
#include <system_error>

#include "common/failures.hpp"
#include "common/files_detail.hpp"

namespace trelk {

FileTooLarge::FileTooLarge(const std::filesystem::path& path)
    : RuntimeFailure(path.string() + ": the file is larger than " + std::to_string(kMaxFileSize >> 20) +
                     " MiB (" + std::to_string(kMaxFileSize) + " bytes), the most that is read") {}

namespace files_detail {
namespace fs = std::filesystem;

fs::path resolve_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(path, ec)) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    throw RuntimeFailure("Cannot write " + path.string() + ": too many levels of symbolic links");
}

}  // namespace files_detail
}  // namespace trelk
