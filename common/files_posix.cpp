#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"

namespace trelk {
namespace fs = std::filesystem;
using files_detail::Links;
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
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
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

// The folder a file lies in, held open, and the file's name in it. Every
// step of a write goes through the folder's descriptor and never follows a
// link at the last name, so a name re-pointed meanwhile is never written.
struct Place {
    Fd dir{-1};
    std::string leaf;
    fs::path shown;  // for messages: the folder as it was named, and the leaf
};

std::string folder_of(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return folder.empty() ? "." : folder.string();
}

Place place_of(const fs::path& file) {
    Place place;
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    place.leaf = file.filename().string();
    place.shown = file;
    place.dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (place.dir.get() < 0) fail(file, "cannot open its folder " + folder.string(), errno);
    return place;
}

// What makes a file the same file: the same inode, of the same type and owner.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    mode_t type = 0;
    bool operator==(const Identity& o) const {
        return exists == o.exists &&
               (!exists || (dev == o.dev && ino == o.ino && uid == o.uid && type == o.type));
    }
    bool operator!=(const Identity& o) const { return !(*this == o); }
};

Identity identity_of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_uid, st.st_mode & S_IFMT};
}

Identity identity_at(int dir, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return identity_of(st);
}

// A name held by hold_file: what it led to when it was first read.
struct Held {
    std::string key;  // the name, made absolute when it was held
    fs::path target;
    Identity folder;
    Identity file;
    std::shared_ptr<Fd> dir;
};

std::mutex g_held_mutex;
std::deque<Held> g_held;  // the newest last; a few, each with an open folder

std::string held_key(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

std::optional<Held> find_held(const fs::path& path) {
    // The key asks for the working folder; a name whose last part no held
    // key ends with cannot be held, and is told so without asking.
    const fs::path last = path.lexically_normal().filename();
    const bool plain_name = !last.empty() && last != "." && last != "..";
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        if (plain_name && std::none_of(g_held.begin(), g_held.end(), [&](const Held& held) {
                return fs::path(held.key).filename() == last;
            }))
            return std::nullopt;
    }
    const std::string key = held_key(path);
    std::lock_guard<std::mutex> lock(g_held_mutex);
    for (const auto& held : g_held)
        if (held.key == key) return held;
    return std::nullopt;
}

void update_held(const std::string& key, const Identity& file) {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    for (auto& held : g_held)
        if (held.key == key) held.file = file;
}

Identity folder_identity(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return {};
    return identity_of(st);
}

// Where the name leads now, as a place; for a held name, the place it led to
// when it was read, after making sure that it still leads there and that the
// file there is the one that was read.
Place place_to_write(const fs::path& path, Links links, std::optional<Held>& held) {
    held = links == Links::Follow ? find_held(path) : std::nullopt;
    const fs::path target = links == Links::Follow ? resolve_target(path) : path;
    Place place = place_of(target);
    if (!held) return place;
    if (target.filename() != held->target.filename() || folder_identity(place.dir.get()) != held->folder)
        throw RuntimeFailure("Cannot write " + path.string() + ": it leads to another file (" +
                             target.string() + ") than when it was read (" + held->target.string() +
                             "); it is left as it is");
    if (held->file.exists && identity_at(place.dir.get(), place.leaf) != held->file)
        throw RuntimeFailure(
            "Cannot write " + held->target.string() +
            ": another file, owner or type is there than when it was read; it is left as it is");
    place.dir = Fd(::dup(held->dir->get()));
    place.shown = held->target;
    if (place.dir.get() < 0) fail(held->target, "cannot keep its folder open", errno);
    return place;
}

// Why a write to the place would be refused before it writes a byte.
std::optional<std::string> refusal_at(const Place& place, Links links) {
    struct stat old {};
    if (::fstatat(place.dir.get(), place.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        (links == Links::Replace && S_ISLNK(old.st_mode))) {
        if (::faccessat(place.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            return failure_text(place.shown, "cannot create it in " + folder_of(place.shown), errno);
        return std::nullopt;
    }
    // Renaming over a device or a FIFO would replace a system file, not a script.
    if (!S_ISREG(old.st_mode)) return not_regular_text(place.shown, old.st_mode);
    // The user's own mark for "leave it alone", as Windows' read-only
    // attribute is: root, whom no mode stops, heeds it too.
    if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return "Cannot write " + place.shown.string() +
               ": the file is read-only: make it writable (chmod u+w " + shell_word(place.shown.string()) +
               ") and run the launcher again";
    // The folder being ours to write does not make the file ours to write:
    // a rename would replace what we could not have written.
    if (::faccessat(place.dir.get(), place.leaf.c_str(), W_OK, AT_EACCESS) != 0)
        return failure_text(place.shown, "it may not be written", errno);
    return std::nullopt;
}

// The way for a file that must stay the same file: its other hard links,
// its owner and its mode all stay as they are. Not one step, so the old
// bytes are kept in memory and written back when the new ones do not fit.
Identity write_in_place(const Place& place, std::string_view bytes, Links links) {
    const fs::path& target = place.shown;
    Fd fd(::openat(place.dir.get(), place.leaf.c_str(),
                   O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) fail(target, "cannot open it for writing", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(target, "cannot look at it", errno);
    if (!S_ISREG(st.st_mode)) throw RuntimeFailure(not_regular_text(target, st.st_mode));
    // The launcher's own file is written through no other name of it.
    if (links == Links::Replace && st.st_nlink > 1)
        throw RuntimeFailure("Cannot write " + target.string() +
                             ": it has other hard links, and it is written through none of them");
    std::string old;
    if (int err = read_all_at(fd.get(), old, static_cast<size_t>(st.st_size)))
        fail(target, "cannot read it to keep its old content", err);

    const int err = overwrite(fd.get(), bytes);
    if (err == 0) return identity_of(st);
    const int put_back_err = overwrite(fd.get(), old);
    if (put_back_err == 0) fail(target, "write failed (its old content was put back)", err);
    throw RuntimeFailure("Cannot write " + target.string() + ": write failed: " + std::strerror(err) +
                         "; putting its old content back failed too: " + std::strerror(put_back_err));
}

// A new file of its own beside the target, made only where no name is.
Fd create_temporary(const Place& place, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::random_device random;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06x", (random() ^ (++counter << 20)) & 0xFFFFFF);
        temp = "." + place.leaf + "." + suffix;
        Fd fd(::openat(place.dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
        if (fd.get() >= 0 || errno != EEXIST) return Fd(fd.release());
    }
    errno = EEXIST;
    return Fd(-1);
}

#ifdef __linux__
// The attribute's value; nullopt when it cannot be read.
std::optional<std::string> get_attribute(int fd, const char* name) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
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
bool copy_extended_attributes(int from_fd, int to_fd) {
    std::string names;
    for (int tries = 0;; ++tries) {
        const ssize_t size = ::flistxattr(from_fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;  // a file system without them
        names.assign(static_cast<size_t>(size), '\0');
        const ssize_t n = ::flistxattr(from_fd, names.data(), names.size());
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
        const auto value = get_attribute(from_fd, name.c_str());
        if (!value) return false;
        if (get_attribute(to_fd, name.c_str()) == value) continue;
        if (::fsetxattr(to_fd, name.c_str(), value->data(), value->size(), 0) != 0) return false;
    }
    return true;
}

#else
// Extended attributes are read and written by other calls elsewhere; none
// are carried there.
bool copy_extended_attributes(int, int) { return true; }
#endif

// The file now at the place: its identity after the write.
Identity replace_at(const Place& place, std::string_view bytes, Links links) {
    const fs::path& target = place.shown;
    const int dir = place.dir.get();
    IgnoreFileSizeSignal ignore_file_size_signal;

    if (auto refusal = refusal_at(place, links)) throw RuntimeFailure(*refusal);
    struct stat old {};
    bool had_old = ::fstatat(dir, place.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // The launcher's own file is its own: a link in its place is replaced,
    // and other names of it are not written through.
    if (had_old && links == Links::Replace && S_ISLNK(old.st_mode)) had_old = false;
    if (had_old && !S_ISREG(old.st_mode)) throw RuntimeFailure(not_regular_text(target, old.st_mode));
    if (had_old && old.st_nlink > 1 && links == Links::Follow) return write_in_place(place, bytes, links);

    mode_t mode;
    if (had_old) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }

    std::string temp;
    Fd fd = create_temporary(place, temp);
    if (fd.get() < 0) {
        const int err = errno;
        if (had_old) return write_in_place(place, bytes, links);
        fail(target, "cannot create a temporary file in " + folder_of(target), err);
    }
    auto drop_temporary = [&] {
        ::close(fd.release());
        ::unlinkat(dir, temp.c_str(), 0);
    };
    auto abandon = [&](const std::string& what, int err) {
        drop_temporary();
        fail(target, what, err);
    };

    if (had_old) {
        struct stat made {};
        if (::fstat(fd.get(), &made) != 0) abandon("cannot look at the temporary file", errno);
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
            ::faccessat(dir, place.leaf.c_str(), R_OK | W_OK, 0) == 0) {
            // This process may not hand the file to its owner: a new file
            // would change hands, the same file written over does not.
            drop_temporary();
            return write_in_place(place, bytes, links);
        }
        Fd old_fd(
            ::openat(dir, place.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
        if (old_fd.get() < 0 || !copy_extended_attributes(old_fd.get(), fd.get())) {
            // An ACL or an attribute that the new file cannot take: the
            // old file keeps them when written over.
            drop_temporary();
            return write_in_place(place, bytes, links);
        }
    }
    if (int err = write_all_at(fd.get(), bytes, 0)) abandon("write failed", err);
    // After the ACL, which sets the mode bits too, so that the mode is the
    // old one to the bit (set-id bits included).
    if (::fchmod(fd.get(), mode) != 0) abandon("cannot set permissions", errno);
    if (::fsync(fd.get()) != 0) abandon("flush failed", errno);
    struct stat written {};
    if (::fstat(fd.get(), &written) != 0) abandon("cannot look at the temporary file", errno);
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        fail(target, "close failed", err);
    }
    if (::renameat(dir, temp.c_str(), dir, place.leaf.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        fail(target, "cannot replace it", err);
    }
    // The rename itself must reach the disk too, or a power cut could bring
    // back the old name's content.
    ::fsync(dir);
    return identity_of(written);
}

}  // namespace

std::optional<std::string> files_detail::read_file_bytes_at(const fs::path& path) {
    // A held name is read where it led when it was held.
    const std::optional<Held> held = find_held(path);
    // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Fd fd(held ? ::openat(held->dir->get(), held->target.filename().c_str(), flags | O_NOFOLLOW)
               : ::open(path.c_str(), flags));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) throw FileTooLarge(path);

    std::string bytes;
    if (read_all_at(fd.get(), bytes, static_cast<size_t>(st.st_size)) != 0) return std::nullopt;
    if (bytes.size() == static_cast<size_t>(st.st_size)) {
        // The file may have grown since fstat (or, like files in /proc, tell
        // no size at all): read on, but never past the limit. Most files end
        // where fstat said, so the first look is small and on the stack; a
        // 64 KiB stack buffer would cost page faults to reach past.
        char first[256];
        std::vector<char> more;  // for a file that goes on
        char* chunk = first;
        std::size_t size = sizeof first;
        off_t offset = static_cast<off_t>(bytes.size());
        for (;;) {
            ssize_t n = ::pread(fd.get(), chunk, size, offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (n == 0) break;
            if (bytes.size() + static_cast<size_t>(n) > kMaxFileSize) throw FileTooLarge(path);
            bytes.append(chunk, static_cast<size_t>(n));
            offset += n;
            if (more.empty()) {
                more.resize(65536);
                chunk = more.data();
                size = more.size();
            }
        }
    }
    return bytes;
}

void files_detail::hold_file_at(const fs::path& path) {
    const fs::path target = resolve_target(path);
    Place place = place_of(target);
    Held held;
    held.key = held_key(path);
    held.target = target;
    held.folder = folder_identity(place.dir.get());
    held.file = identity_at(place.dir.get(), place.leaf);
    held.dir = std::make_shared<Fd>(place.dir.release());
    std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held.erase(
        std::remove_if(g_held.begin(), g_held.end(), [&](const Held& h) { return h.key == held.key; }),
        g_held.end());
    // A program holds its script and little else; a long test run, many.
    if (g_held.size() >= 16) g_held.pop_front();
    g_held.push_back(std::move(held));
}

std::optional<std::string> files_detail::write_refusal_at(const fs::path& path, Links links) {
    std::optional<Held> held;
    try {
        return refusal_at(place_to_write(path, links, held), links);
    } catch (const RuntimeFailure& e) {
        return std::string(e.what());
    }
}

void files_detail::replace_file_at(const fs::path& path, std::string_view bytes, Links links) {
    std::optional<Held> held;
    const Place place = place_to_write(path, links, held);
    const Identity written = replace_at(place, bytes, links);
    if (held) update_held(held->key, written);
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
