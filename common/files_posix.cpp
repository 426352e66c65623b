#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"

namespace trelk {
namespace fs = std::filesystem;
using files_detail::resolve_target;
namespace {

std::string failure_text(const fs::path& path, const std::string& what, int err) {
    return "Cannot write " + path.string() + ": " + what + ": " + std::strerror(err);
}

[[noreturn]] void fail(const fs::path& path, const std::string& what, int err) {
    throw RuntimeFailure(failure_text(path, what, err));
}

// What stands where the file should be, and what to do about it: a reason
// of our own, with no system error after it.
std::string not_regular_text(const fs::path& path, mode_t mode) {
    const char* what = S_ISDIR(mode)                    ? "a folder, "
                       : S_ISFIFO(mode)                 ? "a named pipe (FIFO), "
                       : S_ISSOCK(mode)                 ? "a socket, "
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device, "
                                                        : "";
    return "Cannot write " + path.string() + ": it is " + what +
           "not a regular file: remove it, so that the script can be written there";
}

// The name as one word of a shell command.
std::string shell_word(const std::string& name) {
    const bool plain = !name.empty() && name.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._/-+,:@%") == std::string::npos;
    if (plain && name[0] != '-') return name;
    std::string quoted = "'";
    for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return (name[0] == '-' ? "./" : "") + quoted + "'";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Beyond RLIMIT_FSIZE the kernel kills the writer, which would leave a file
// half-written; ignored, the signal turns into an EFBIG that we can handle.
class IgnoreFileSizeSignal {
public:
    IgnoreFileSizeSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGXFSZ, &ignore, &old_);
    }
    IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
    IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;
    ~IgnoreFileSizeSignal() { ::sigaction(SIGXFSZ, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// 0, or the errno of the failed write.
int write_all_at(int fd, std::string_view bytes, off_t offset) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        offset += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int read_all_at(int fd, std::string& out, size_t size) {
    out.assign(size, '\0');
    size_t used = 0;
    while (used < size) {
        ssize_t n = ::pread(fd, out.data() + used, size - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return 0;
}

// 0, or the errno of the step that failed.
int overwrite(int fd, std::string_view bytes) {
    if (int err = write_all_at(fd, bytes, 0)) return err;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// The way for a file that must stay the same file: its other hard links,
// its owner and its mode all stay as they are. Not one step, so the old
// bytes are kept in memory and written back when the new ones do not fit.
void write_in_place(const fs::path& target, std::string_view bytes) {
    Fd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) fail(target, "cannot open it for writing", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(target, "cannot look at it", errno);
    if (!S_ISREG(st.st_mode)) throw RuntimeFailure(not_regular_text(target, st.st_mode));
    std::string old;
    if (int err = read_all_at(fd.get(), old, static_cast<size_t>(st.st_size)))
        fail(target, "cannot read it to keep its old content", err);

    const int err = overwrite(fd.get(), bytes);
    if (err == 0) return;
    const int put_back_err = overwrite(fd.get(), old);
    if (put_back_err == 0) fail(target, "write failed (its old content was put back)", err);
    throw RuntimeFailure("Cannot write " + target.string() + ": write failed: " + std::strerror(err) +
                         "; putting its old content back failed too: " + std::strerror(put_back_err));
}

#ifdef __linux__
// The attribute's value; nullopt when it cannot be read.
std::optional<std::string> get_attribute(const fs::path& path, int fd, const char* name) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size =
            fd >= 0 ? ::fgetxattr(fd, name, nullptr, 0) : ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t n = fd >= 0 ? ::fgetxattr(fd, name, value.data(), value.size())
                                  : ::getxattr(path.c_str(), name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
    }
    return std::nullopt;
}

// Gives the new file the old one's extended attributes, its POSIX ACL
// (system.posix_acl_access) among them. False when one of them cannot be
// read or set; those the new file already has as they are (a security
// label given by the folder) are left alone.
bool copy_extended_attributes(const fs::path& from, int to_fd) {
    std::string names;
    for (int tries = 0;; ++tries) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) return errno == ENOTSUP;  // a file system without them
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t n = ::listxattr(from.c_str(), names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE || tries == 3) return false;
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.empty()) continue;
        const auto value = get_attribute(from, -1, name.c_str());
        if (!value) return false;
        if (get_attribute(from, to_fd, name.c_str()) == value) continue;
        if (::fsetxattr(to_fd, name.c_str(), value->data(), value->size(), 0) != 0) return false;
    }
    return true;
}

#else
// Extended attributes are read and written by other calls elsewhere; none
// are carried there.
bool copy_extended_attributes(const fs::path&, int) { return true; }
#endif

}  // namespace

std::optional<std::string> files_detail::read_file_bytes_at(const fs::path& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) throw FileTooLarge(path);

    std::string bytes;
    if (read_all_at(fd.get(), bytes, static_cast<size_t>(st.st_size)) != 0) return std::nullopt;
    if (bytes.size() == static_cast<size_t>(st.st_size)) {
        // The file may have grown since fstat (or, like files in /proc, tell
        // no size at all): read on, but never past the limit.
        char chunk[65536];
        off_t offset = static_cast<off_t>(bytes.size());
        for (;;) {
            ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (n == 0) break;
            if (bytes.size() + static_cast<size_t>(n) > kMaxFileSize) throw FileTooLarge(path);
            bytes.append(chunk, static_cast<size_t>(n));
            offset += n;
        }
    }
    return bytes;
}

std::optional<std::string> files_detail::write_refusal_at(const fs::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        fs::path dir = target.parent_path();
        if (dir.empty()) dir = ".";
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return failure_text(target, "cannot create it in " + dir.string(), errno);
        return std::nullopt;
    }
    // Renaming over a device or a FIFO would replace a system file, not a script.
    if (!S_ISREG(old.st_mode)) return not_regular_text(target, old.st_mode);
    // The user's own mark for "leave it alone", as Windows' read-only
    // attribute is: root, whom no mode stops, heeds it too.
    if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return "Cannot write " + target.string() + ": the file is read-only: make it writable (chmod u+w " +
               shell_word(target.string()) + ") and run the launcher again";
    // The folder being ours to write does not make the file ours to write:
    // a rename would replace what we could not have written.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return failure_text(target, "it may not be written", errno);
    return std::nullopt;
}

void files_detail::replace_file_at(const fs::path& path, std::string_view bytes) {
    const fs::path target = resolve_target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    IgnoreFileSizeSignal ignore_file_size_signal;

    if (auto refusal = write_refusal_at(target)) throw RuntimeFailure(*refusal);
    struct stat old {};
    const bool had_old = ::stat(target.c_str(), &old) == 0;
    if (had_old && !S_ISREG(old.st_mode)) throw RuntimeFailure(not_regular_text(target, old.st_mode));
    if (had_old && old.st_nlink > 1) return write_in_place(target, bytes);

    mode_t mode;
    if (had_old) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkstemp(temp.data()));
    if (fd.get() < 0) {
        const int err = errno;
        if (had_old) return write_in_place(target, bytes);
        fail(target, "cannot create a temporary file in " + dir.string(), err);
    }
    auto abandon = [&](const std::string& what, int err) {
        ::close(fd.release());
        ::unlink(temp.c_str());
        fail(target, what, err);
    };

    if (had_old) {
        struct stat made {};
        if (::fstat(fd.get(), &made) != 0) abandon("cannot look at the temporary file", errno);
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && ::access(target.c_str(), R_OK | W_OK) == 0) {
            // This process may not hand the file to its owner: a new file
            // would change hands, the same file written over does not.
            ::close(fd.release());
            ::unlink(temp.c_str());
            return write_in_place(target, bytes);
        }
        if (!copy_extended_attributes(target, fd.get())) {
            // An ACL or an attribute that the new file cannot take: the
            // old file keeps them when written over.
            ::close(fd.release());
            ::unlink(temp.c_str());
            return write_in_place(target, bytes);
        }
    }
    if (int err = write_all_at(fd.get(), bytes, 0)) abandon("write failed", err);
    // After the ACL, which sets the mode bits too, so that the mode is the
    // old one to the bit (set-id bits included).
    if (::fchmod(fd.get(), mode) != 0) abandon("cannot set permissions", errno);
    if (::fsync(fd.get()) != 0) abandon("flush failed", errno);
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail(target, "close failed", err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail(target, "cannot replace it", err);
    }
    // The rename itself must reach the disk too, or a power cut could bring
    // back the old name's content.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

long long files_detail::write_some(int fd, const char* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

void keep_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: the null device takes its place.
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool reader_gone(int fd) {
    // Asked for no event, poll still tells of an error or a hang-up.
    struct pollfd watched {};
    watched.fd = fd;
    int n;
    do {
        n = ::poll(&watched, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

std::string unreadable_reason(std::string_view file_name) {
    const fs::path path = path_from_utf8(file_name);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    return fd.get() < 0 ? std::strerror(errno) : "";
}

}  // namespace trelk
