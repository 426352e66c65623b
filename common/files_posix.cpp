#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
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
#include "common/hash.hpp"
#include "common/log.hpp"

namespace trelk {
namespace fs = std::filesystem;
using files_detail::Links;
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

// Errors that say the file is not there for us to read, as opposed to one
// the system could not read.
bool is_absence(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP ||
           err == ENAMETOOLONG || err == ENXIO || err == ENODEV;
}

// Opens the name (in the folder dir; AT_FDCWD for a path) only once it is
// known to be a regular file: a device, FIFO or socket is never opened, so no
// tty's lines move and nothing blocks. Otherwise -1, with errno set, or with
// regular false and st telling what is there.
Fd open_regular(int dir, const char* name, int flags, int path_flags, struct stat& st, bool& regular) {
    regular = true;
    Fd path_fd(::openat(dir, name, O_PATH | O_CLOEXEC | path_flags));
    if (path_fd.get() < 0) return Fd(-1);
    if (::fstat(path_fd.get(), &st) != 0) return Fd(-1);
    if (!S_ISREG(st.st_mode)) {
        regular = false;
        return Fd(-1);
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", path_fd.get());
    Fd fd(::open(proc, flags | O_CLOEXEC | O_NOCTTY));
    if (fd.get() >= 0 || errno != ENOENT) return fd;
    // No /proc: the name is opened again, and must still be that file.
    fd = Fd(::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | path_flags));
    struct stat now {};
    if (fd.get() < 0) return fd;
    if (::fstat(fd.get(), &now) != 0) return Fd(-1);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = ENOENT;
        return Fd(-1);
    }
    return fd;
}

std::string user_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return "user " + std::to_string(uid);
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
    fs::path shown;              // for messages: the folder as it was named, and the leaf
    std::optional<uid_t> owner;  // of the folder the name was given in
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

// What is at the name; none when nothing is. A name the system cannot look
// at is no missing one.
Identity identity_at(int dir, const std::string& leaf, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return identity_of(st);
    if (errno == ENOENT) return {};
    throw FileReadError(shown, errno);
}

// A name's symlinks followed to the file that is really read and written,
// and whether the owner of the name's folder could write it through them.
struct Resolved {
    fs::path target;
    std::optional<uid_t> owner;             // of the folder the name is in
    std::optional<std::string> foreign;     // why that owner could not
    std::optional<std::string> unresolved;  // why the links lead nowhere
};

Resolved resolve(const fs::path& path) {
    Resolved resolved;
    resolved.target = path;
    const fs::path folder = folder_of(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) throw FileReadError(path, errno);
        return resolved;
    }
    const uid_t owner = st.st_uid;
    resolved.owner = owner;
    auto foreign = [&](const std::string& what) {
        if (!resolved.foreign)
            resolved.foreign = "Cannot write " + path.string() + ": " + what + ", not to " +
                               user_name(owner) + ", who owns its folder: make it a file of " +
                               user_name(owner) + "'s, and run the launcher again";
    };
    fs::path at = path;
    for (int hops = 0;; ++hops) {
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) throw FileReadError(at, errno);
            // A write would create a file where the link leads, outside the folder.
            if (hops > 0 && !resolved.foreign)
                resolved.foreign = "Cannot write " + path.string() + ": it is a link to " + at.string() +
                                   ", which does not exist: the launcher creates files only in the lab "
                                   "folder; remove the link, and run the launcher again";
            resolved.target = at;
            return resolved;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (hops > 0 && st.st_uid != owner)
                foreign("it leads to " + at.string() + ", which belongs to " + user_name(st.st_uid));
            resolved.target = at;
            return resolved;
        }
        if (st.st_uid != owner) foreign("the link " + at.string() + " belongs to " + user_name(st.st_uid));
        if (hops == 40) {
            resolved.target = at;
            resolved.unresolved =
                "Cannot write " + path.string() + ": too many levels of symbolic links; it is left as it is";
            return resolved;
        }
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) throw FileReadError(at, ec.value());
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

// A name held by hold_file: what it led to when it was first read.
struct Held {
    std::string key;  // the name, made absolute when it was held
    fs::path target;
    Identity folder;
    Identity file;
    std::shared_ptr<Fd> dir;                // none when it could not be resolved
    std::optional<std::string> unresolved;  // why not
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

Identity folder_identity(int dir, const fs::path& file) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) fail(file, "cannot look at its folder " + folder_of(file), errno);
    return identity_of(st);
}

// Where the name leads now, as a place; for a held name, the place it led to
// when it was read, after making sure that it still leads there and that the
// file there is the one that was read.
Place place_to_write(const fs::path& path, Links links, std::optional<Held>& held) {
    held = links == Links::Follow ? find_held(path) : std::nullopt;
    if (held && held->unresolved) throw RuntimeFailure(*held->unresolved);
    Resolved resolved;
    if (links == Links::Follow) {
        resolved = resolve(path);
        if (resolved.unresolved) throw RuntimeFailure(*resolved.unresolved);
    } else {
        resolved.target = path;
        struct stat st {};
        if (::stat(folder_of(path).c_str(), &st) == 0) resolved.owner = st.st_uid;
    }
    const fs::path& target = resolved.target;
    Place place = place_of(target);
    place.owner = resolved.owner;
    if (held) {
        if (target.filename() != held->target.filename() ||
            folder_identity(place.dir.get(), target) != held->folder)
            throw RuntimeFailure("Cannot write " + path.string() + ": it leads to another file (" +
                                 target.string() + ") than when it was read (" + held->target.string() +
                                 "); it is left as it is");
        if (held->file.exists && identity_at(place.dir.get(), place.leaf, target) != held->file)
            throw RuntimeFailure(
                "Cannot write " + held->target.string() +
                ": another file, owner or type is there than when it was read; it is left as it is");
    }
    if (resolved.foreign) throw RuntimeFailure(*resolved.foreign);
    if (!held) return place;
    place.dir = Fd(::fcntl(held->dir->get(), F_DUPFD_CLOEXEC, 0));
    place.shown = held->target;
    if (place.dir.get() < 0) fail(held->target, "cannot keep its folder open", errno);
    return place;
}

// Why a write to the place would be refused before it writes a byte.
std::optional<std::string> refusal_at(const Place& place, Links links) {
    struct stat old {};
    const bool found = ::fstatat(place.dir.get(), place.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) return failure_text(place.shown, "cannot look at it", errno);
    if (!found || (links == Links::Replace && S_ISLNK(old.st_mode))) {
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
    // Written through another name, it would be written for whoever owns it.
    if (links == Links::Follow && old.st_nlink > 1 && place.owner && old.st_uid != *place.owner)
        return "Cannot write " + place.shown.string() + ": it has other hard links and belongs to " +
               user_name(old.st_uid) + ", not to " + user_name(*place.owner) +
               ", who owns its folder: make it a file of " + user_name(*place.owner) +
               "'s with no other hard link, and run the launcher again";
    // Each way of writing needs a new file beside it first (a temporary file,
    // or a journal of the new text), so that no cut leaves it torn.
    if (::faccessat(place.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return failure_text(place.shown, "no file can be made beside it in " + folder_of(place.shown), errno);
    return std::nullopt;
}

std::string journal_name(const std::string& leaf) { return "." + leaf + ".journal"; }

// A file system that cannot flush a folder at all says EINVAL.
void flush_folder(const Place& place, const std::string& after) {
    if (::fsync(place.dir.get()) != 0 && errno != EINVAL)
        fail(place.shown, after + ", but its folder " + folder_of(place.shown) + " cannot be flushed", errno);
}

// The journal of a write in place: the new text and the file it is meant
// for, on the disk before the file's first byte is touched, and removed once
// the file holds it. A run cut short in between leaves it, and the next run
// finishes the write from it.
class Journal {
public:
    Journal(const Place& place, const struct stat& file, std::string_view bytes) : place_(place) {
        name_ = journal_name(place.leaf);
        Fd fd(::openat(place.dir.get(), name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
        if (fd.get() < 0)
            fail(place.shown, "its new text cannot be kept in a journal (" + name_ + ") first", errno);
        // Held while this run writes: the next run leaves a live one alone.
        (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
        char head[128];
        std::snprintf(head, sizeof head, "trelk-launcher journal 1\n%llu %llu %zu %016llx\n",
                      static_cast<unsigned long long>(file.st_dev),
                      static_cast<unsigned long long>(file.st_ino), bytes.size(),
                      static_cast<unsigned long long>(fnv1a64(bytes)));
        int err = write_all_at(fd.get(), head, 0);
        if (!err) err = write_all_at(fd.get(), bytes, static_cast<off_t>(std::strlen(head)));
        if (!err && ::fsync(fd.get()) != 0) err = errno;
        if (!err && ::fsync(place.dir.get()) != 0 && errno != EINVAL) err = errno;
        if (err) {
            ::unlinkat(place.dir.get(), name_.c_str(), 0);
            fail(place.shown, "its new text cannot be kept in a journal (" + name_ + ") first", err);
        }
        fd_ = std::move(fd);
    }
    // 0, or the errno of the step that failed; the journal stays then.
    int remove() {
        if (::unlinkat(place_.dir.get(), name_.c_str(), 0) != 0) return errno;
        if (::fsync(place_.dir.get()) != 0) return errno;
        return 0;
    }
    const std::string& name() const { return name_; }

private:
    const Place& place_;
    std::string name_;
    Fd fd_{-1};
};

// The way for a file that must stay the same file: its other hard links,
// its owner and its mode all stay as they are. Not one step: the new text is
// in a journal first, and the old bytes are kept in memory and written back
// when the new ones do not fit.
Identity write_in_place(const Place& place, std::string_view bytes, Links links) {
    const fs::path& target = place.shown;
    struct stat st {};
    bool regular = true;
    Fd fd = open_regular(place.dir.get(), place.leaf.c_str(), O_RDWR, O_NOFOLLOW, st, regular);
    if (!regular) throw RuntimeFailure(not_regular_text(target, st.st_mode));
    if (fd.get() < 0) fail(target, "cannot open it for writing", errno);
    // The launcher's own file is written through no other name of it.
    if (links == Links::Replace && st.st_nlink > 1)
        throw RuntimeFailure("Cannot write " + target.string() +
                             ": it has other hard links, and it is written through none of them");
    std::string old;
    if (int err = read_all_at(fd.get(), old, static_cast<size_t>(st.st_size)))
        fail(target, "cannot read it to keep its old content", err);

    Journal journal(place, st, bytes);
    const int err = overwrite(fd.get(), bytes);
    if (err == 0) {
        if (int left = journal.remove())
            fail(target, "it was written, but its journal " + journal.name() + " cannot be removed", left);
        return identity_of(st);
    }
    const int put_back_err = overwrite(fd.get(), old);
    if (put_back_err == 0) {
        if (int left = journal.remove())
            fail(target,
                 "write failed: " + std::string(std::strerror(err)) +
                     " (its old content was put back), and its "
                     "journal " +
                     journal.name() + " cannot be removed",
                 left);
        fail(target, "write failed (its old content was put back)", err);
    }
    throw RuntimeFailure("Cannot write " + target.string() + ": write failed: " + std::strerror(err) +
                         "; putting its old content back failed too: " + std::strerror(put_back_err) +
                         "; the next run finishes the write from its journal " + journal.name());
}

// A new file of its own beside the target, made only where no name is, and
// locked while this run has it.
Fd create_temporary(const Place& place, std::string& temp, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::random_device random;
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06x", (random() ^ (++counter << 20)) & 0xFFFFFF);
        temp = "." + place.leaf + "." + suffix;
        Fd fd(::openat(place.dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
        if (fd.get() >= 0) (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
        if (fd.get() >= 0 || errno != EEXIST) return Fd(fd.release());
    }
    errno = EEXIST;
    return Fd(-1);
}

bool is_temporary_name(const std::string& name, const std::string& leaf) {
    const std::string prefix = "." + leaf + ".";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens a file left by an earlier run, when it is a regular file of this
// process's user or of the one given, and no live run holds it.
Fd left_by_a_run(int dir, const std::string& name, std::optional<uid_t> owner, struct stat& st) {
    bool regular = true;
    Fd fd = open_regular(dir, name.c_str(), O_RDONLY, O_NOFOLLOW, st, regular);
    if (fd.get() < 0) return fd;
    if (st.st_uid != ::geteuid() && (!owner || st.st_uid != *owner)) {
        errno = EPERM;
        return Fd(-1);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Fd(-1);
    return fd;
}

// Finishes a write in place that an earlier run began and did not finish.
void finish_journal(const Place& place) {
    const std::string name = journal_name(place.leaf);
    struct stat st {};
    if (::fstatat(place.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw FileReadError(folder_of(place.shown) + "/" + name, errno);
    }
    const std::string cannot = "Cannot write " + place.shown.string() +
                               ": a write of it that an earlier run " +
                               "did not finish cannot be finished (its journal " + name + " is kept)";
    Fd fd = left_by_a_run(place.dir.get(), name, place.owner, st);
    if (fd.get() < 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            throw RuntimeFailure("Cannot read " + place.shown.string() + ": another run is writing it now");
        // Not a file, gone meanwhile, or another user's: not ours to finish.
        if (!S_ISREG(st.st_mode) || err == ENOENT || err == EPERM) return;
        throw RuntimeFailure(cannot + ": " + std::strerror(err));
    }
    std::string journal;
    if (int err =
            read_all_at(fd.get(), journal, static_cast<size_t>(std::min<off_t>(st.st_size, kMaxFileSize))))
        throw RuntimeFailure(cannot + ": " + std::strerror(err));
    unsigned long long dev = 0, ino = 0, digest = 0;
    std::size_t size = 0;
    int head = 0;
    const bool whole = std::sscanf(journal.c_str(), "trelk-launcher journal 1\n%llu %llu %zu %llx\n%n", &dev,
                                   &ino, &size, &digest, &head) == 4 &&
                       head > 0 && journal.size() == static_cast<size_t>(head) + size &&
                       fnv1a64(std::string_view(journal).substr(static_cast<size_t>(head))) == digest;
    struct stat file {};
    const bool there = ::fstatat(place.dir.get(), place.leaf.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) throw FileReadError(place.shown, errno);
    // Cut short before the journal was whole, the file was not touched yet;
    // a file that is not the one it was written for has been put there since.
    if (whole && there && file.st_dev == dev && file.st_ino == ino) {
        if (place.owner && file.st_uid != *place.owner && file.st_nlink > 1)
            throw RuntimeFailure(cannot + ": it belongs to " + user_name(file.st_uid) +
                                 ", not to the folder's owner");
        bool regular = true;
        Fd out = open_regular(place.dir.get(), place.leaf.c_str(), O_RDWR, O_NOFOLLOW, file, regular);
        if (out.get() < 0)
            throw RuntimeFailure(cannot + ": " + (regular ? std::strerror(errno) : "not a regular file"));
        if (int err = overwrite(out.get(), std::string_view(journal).substr(static_cast<size_t>(head))))
            throw RuntimeFailure(cannot + ": " + std::strerror(err));
        log_warning("A write of %s was cut short by a run that ended early: its new text is written in full",
                    place.shown.string());
    }
    if (::unlinkat(place.dir.get(), name.c_str(), 0) != 0 || ::fsync(place.dir.get()) != 0)
        throw RuntimeFailure("Cannot write " + place.shown.string() + ": its journal " + name +
                             " cannot be removed: " + std::strerror(errno));
}

// Removes the temporary files that earlier runs made for the file and left
// when they were ended; any other file is left alone.
void remove_stale_temporaries(const Place& place) {
    const int dup_fd = ::fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return;
    DIR* folder = ::fdopendir(dup_fd);
    if (!folder) {
        ::close(dup_fd);
        return;
    }
    ::rewinddir(folder);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder))
        if (is_temporary_name(entry->d_name, place.leaf)) names.emplace_back(entry->d_name);
    ::closedir(folder);
    if (names.empty()) return;
    struct stat file {};
    std::optional<uid_t> owner;
    if (::fstatat(place.dir.get(), place.leaf.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) owner = file.st_uid;
    for (const auto& name : names) {
        struct stat st {};
        if (left_by_a_run(place.dir.get(), name, owner, st).get() >= 0)
            ::unlinkat(place.dir.get(), name.c_str(), 0);
    }
}

// What an earlier run left beside the file is put right before it is read.
void tidy(const Place& place) {
    finish_journal(place);
    remove_stale_temporaries(place);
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
    if (!had_old && errno != ENOENT) fail(target, "cannot look at it", errno);
    // The launcher's own file is its own: a link in its place is replaced,
    // and other names of it are not written through.
    if (had_old && links == Links::Replace && S_ISLNK(old.st_mode)) had_old = false;
    if (had_old && !S_ISREG(old.st_mode)) throw RuntimeFailure(not_regular_text(target, old.st_mode));
    if (had_old && old.st_nlink > 1 && links == Links::Follow) return write_in_place(place, bytes, links);

    // A new file is made as open(2) would make it, under the process's umask
    // and the folder's default ACL; an old file's mode is set after the ACL.
    std::string temp;
    Fd fd = create_temporary(place, temp, had_old ? 0600 : 0666);
    if (fd.get() < 0) fail(target, "cannot create a temporary file in " + folder_of(target), errno);
    // Keeps the temporary file locked until its rename, past the close that checks its writes.
    Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    auto drop_temporary = [&] {
        ::close(fd.release());
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(lock.release());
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
        struct stat now {};
        bool regular = true;
        Fd old_fd = open_regular(dir, place.leaf.c_str(), O_RDONLY, O_NOFOLLOW, now, regular);
        if (!regular) abandon("it is no longer a regular file", EINVAL);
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
    if (had_old && ::fchmod(fd.get(), old.st_mode & 07777) != 0) abandon("cannot set permissions", errno);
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
    flush_folder(place, "it was replaced");
    return identity_of(written);
}

}  // namespace

std::optional<std::string> files_detail::read_file_bytes_at(const fs::path& path) {
    // A held name is read where it led when it was held.
    const std::optional<Held> held = find_held(path);
    struct stat st {};
    bool regular = true;
    Fd fd = held && held->dir ? open_regular(held->dir->get(), held->target.filename().c_str(), O_RDONLY,
                                             O_NOFOLLOW, st, regular)
                              : open_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0, st, regular);
    if (!regular) return std::nullopt;
    if (fd.get() < 0) {
        if (is_absence(errno)) return std::nullopt;
        throw FileReadError(path, errno);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) throw FileTooLarge(path);

    std::string bytes;
    if (int err = read_all_at(fd.get(), bytes, static_cast<size_t>(st.st_size)))
        throw FileReadError(path, err);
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
                throw FileReadError(path, errno);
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
    Held held;
    held.key = held_key(path);
    const Resolved resolved = resolve(path);
    held.target = resolved.target;
    held.unresolved = resolved.unresolved;
    std::optional<Place> place;
    if (!held.unresolved) {
        try {
            place = place_of(resolved.target);
        } catch (const RuntimeFailure& e) {
            held.unresolved = e.what();  // a folder that cannot be opened
        }
    }
    if (place) {
        place->owner = resolved.owner;
        tidy(*place);
        held.folder = folder_identity(place->dir.get(), resolved.target);
        held.file = identity_at(place->dir.get(), place->leaf, resolved.target);
        held.dir = std::make_shared<Fd>(place->dir.release());
    }
    std::lock_guard<std::mutex> lock(g_held_mutex);
    g_held.erase(
        std::remove_if(g_held.begin(), g_held.end(), [&](const Held& h) { return h.key == held.key; }),
        g_held.end());
    // A program holds its script and little else; a long test run, many.
    if (g_held.size() >= 16) g_held.pop_front();
    g_held.push_back(std::move(held));
}

void files_detail::finish_earlier_writes_at(const fs::path& path) {
    Place place = place_of(path);
    struct stat st {};
    if (::fstat(place.dir.get(), &st) == 0) place.owner = st.st_uid;
    tidy(place);
}

std::optional<std::string> files_detail::foreign_refusal_at(const fs::path& path) {
    const Resolved resolved = resolve(path);
    if (resolved.unresolved) return resolved.unresolved;
    if (resolved.foreign) return resolved.foreign;
    struct stat st {};
    if (!resolved.owner) return std::nullopt;
    if (::lstat(resolved.target.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) throw FileReadError(resolved.target, errno);
        return std::nullopt;
    }
    if (st.st_nlink > 1 && st.st_uid != *resolved.owner)
        return "Cannot write " + path.string() + ": it has other hard links and belongs to " +
               user_name(st.st_uid) + ", not to " + user_name(*resolved.owner) + ", who owns its folder";
    return std::nullopt;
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
    struct stat st {};
    bool regular = true;
    Fd fd = open_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0, st, regular);
    return fd.get() < 0 && regular ? std::strerror(errno) : "";
}

}  // namespace trelk
