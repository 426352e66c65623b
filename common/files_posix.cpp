#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"

namespace trelk {
namespace fs = std::filesystem;
using files_detail::resolve_target;
namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& what, int err) {
    throw RuntimeFailure("Cannot write " + path.string() + ": " + what + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> read_file_bytes(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // the stream reports some read errors by throwing
    }
}

void replace_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path target = resolve_target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    struct stat old {};
    const bool had_old = ::stat(target.c_str(), &old) == 0;
    mode_t mode;
    if (had_old) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) fail(target, "cannot create a temporary file in " + dir.string(), errno);

    auto abandon = [&](const std::string& what) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail(target, what, err);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("write failed");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) abandon("cannot set permissions");
    if (::fsync(fd) != 0) abandon("flush failed");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail(target, "close failed", err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail(target, "cannot replace it", err);
    }
    // The rename itself must reach the disk too, or a power cut could bring
    // back the old name's content.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace trelk
