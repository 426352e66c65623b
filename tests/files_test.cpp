#include "common/files.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "common/failures.hpp"
#include "common/hash.hpp"
#include "test_support.hpp"

// The moments the file layer holds descriptors of its own: at each, any one
// without close-on-exec would pass to a program another thread starts then
// (the window's). Watched only while a test asks.
std::atomic<bool> g_watch_descriptors{false};
std::atomic<int> g_inheritable{-1};
fd_set g_inheritable_before;

void note_inheritable_descriptors() {
    if (!g_watch_descriptors) return;
    for (int fd = 3; fd < FD_SETSIZE; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC) && !FD_ISSET(fd, &g_inheritable_before)) g_inheritable = fd;
    }
}

extern "C" int fsync(int fd) {
    note_inheritable_descriptors();
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" DIR* fdopendir(int fd) {
    note_inheritable_descriptors();
    static const auto real = reinterpret_cast<DIR* (*)(int)>(::dlsym(RTLD_NEXT, "fdopendir"));
    return real(fd);
}

namespace trelk {
namespace {

using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

struct ChildResult {
    bool ok = false;
    std::string message;  // what the failure said
};

// Runs fn in a child process, so that dropping privileges or lowering a
// limit touches only the child.
ChildResult in_child(const std::function<void()>& setup, const std::function<void()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {false, "no pipe"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int status = 0;
        std::string message;
        try {
            setup();
            fn();
        } catch (const std::exception& e) {
            message = e.what();
            status = 1;
        }
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) result.message.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!WIFEXITED(status))
        result.message += " (child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return result;
}

struct FileState {
    std::string bytes;
    struct stat st;
};
FileState state_of(const fs::path& p) {
    FileState s{read_bytes(p), {}};
    ::stat(p.c_str(), &s.st);
    return s;
}

const std::string kOld = "cd /lab\nexport X=1\nprog main --pump virtual none\n";
const std::string kNew = "cd /lab\nexport X=1\nprog main --pump com:///dev/ttyACM0 none\n";

// Replacing the launch script: the folder, the owner and the links of the
// script are the user's, and a failed write must leave it all as it was.
class ReplaceFile : public testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand files to another user";
        const passwd* pw = ::getpwnam("nobody");
        const group* gr = ::getgrnam("nogroup");
        if (!pw || !gr) GTEST_SKIP() << "no user nobody or group nogroup";
        nobody_ = pw->pw_uid;
        nogroup_ = gr->gr_gid;
        // The temporary folder is private; the lab inside it is root's and
        // open to everyone for reading only.
        ::chmod(dir().c_str(), 0755);
        make_lab();
    }

    void make_lab() {
        fs::remove_all("lab");
        fs::create_directory("lab");
        ::chmod("lab", 0755);
        script_ = dir() / "lab" / "launch_command.sh";
        write_bytes(script_, kOld);
    }

    // In the child: the user nobody, with no groups of root's.
    std::function<void()> as_nobody() const {
        return [uid = nobody_, gid = nogroup_] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                throw std::runtime_error("cannot become nobody");
        };
    }
    static std::function<void()> with_file_size_limit(rlim_t bytes) {
        return [bytes] {
            const rlimit limit{bytes, bytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot set RLIMIT_FSIZE");
        };
    }
    std::function<void()> replace(const std::string& bytes) const {
        return [path = script_, bytes] { replace_file_atomically(path_to_utf8(path), bytes); };
    }
    static size_t entries_in(const fs::path& folder) {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    uid_t nobody_ = 0;
    gid_t nogroup_ = 0;
    fs::path script_;
};

// Written in place, the script could be cut short half-written, and no
// journal of its new text can be kept where the user may not write.
TEST_F(ReplaceFile, RefusedToAUserWhoMayNotWriteTheFolder) {
    ASSERT_EQ(::chown(script_.c_str(), nobody_, nogroup_), 0);
    ASSERT_EQ(::chmod(script_.c_str(), 0750), 0);
    const FileState before = state_of(script_);

    const ChildResult result = in_child(as_nobody(), replace(kNew));

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Cannot write " + script_.string() + ": no file can be made beside it in " +
                                  script_.parent_path().string() + ": Permission denied");
    const FileState after = state_of(script_);
    EXPECT_EQ(after.bytes, kOld);
    EXPECT_EQ(after.st.st_ino, before.st.st_ino);
    EXPECT_EQ(after.st.st_mode, before.st.st_mode);
    EXPECT_EQ(entries_in(script_.parent_path()), 1u) << "no file left behind";
}

TEST_F(ReplaceFile, OwnerKeptWhenTheUserMayNotHandTheFileOver) {
    // root's script, writable by all, in a folder that nobody may write too:
    // a new file would be nobody's.
    ::chmod("lab", 0777);
    ASSERT_EQ(::chmod(script_.c_str(), 0666), 0);

    const ChildResult result = in_child(as_nobody(), replace(kNew));

    ASSERT_TRUE(result.ok) << result.message;
    const FileState after = state_of(script_);
    EXPECT_EQ(after.bytes, kNew);
    EXPECT_EQ(after.st.st_uid, 0u);
    EXPECT_EQ(after.st.st_gid, 0u);
    EXPECT_EQ(entries_in(script_.parent_path()), 1u);
}

// The folder being theirs does not make a script theirs to write: root's
// 0644 script, or their own marked 0444, is refused and stays as it was.
TEST_F(ReplaceFile, RefusesAScriptTheUserMayNotWrite) {
    struct Case {
        const char* name;
        bool nobodys;
        mode_t mode;
    };
    const Case cases[] = {{"root's, 0644", false, 0644}, {"their own, 0444", true, 0444}};
    for (const auto& c : cases) {
        make_lab();
        ASSERT_EQ(::chown("lab", nobody_, nogroup_), 0);
        if (c.nobodys) {
            ASSERT_EQ(::chown(script_.c_str(), nobody_, nogroup_), 0);
        }
        ASSERT_EQ(::chmod(script_.c_str(), c.mode), 0);
        const FileState before = state_of(script_);

        const ChildResult result = in_child(as_nobody(), replace(kNew));

        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_NE(result.message.find("Cannot write " + script_.string()), std::string::npos)
            << c.name << ": " << result.message;
        const FileState after = state_of(script_);
        EXPECT_EQ(after.bytes, kOld) << c.name;
        EXPECT_EQ(after.st.st_ino, before.st.st_ino) << c.name;
        EXPECT_EQ(after.st.st_mode, before.st.st_mode) << c.name;
        EXPECT_EQ(after.st.st_uid, before.st.st_uid) << c.name;
        EXPECT_EQ(entries_in(script_.parent_path()), 1u) << c.name << ": no temporary file left behind";
    }
}

// What is refused is known before anything is written, in the words the
// write would fail with: the launcher tells the user before the window.
TEST_F(ReplaceFile, TheRefusalIsKnownBeforehandAndIsTheWritesOwn) {
    struct Case {
        const char* name;
        bool as_nobody;
        std::function<void(const fs::path& script)> make;
        std::string refusal;  // after "Cannot write SCRIPT: "; empty: written
    };
    const uid_t nobody = nobody_;
    const gid_t nogroup = nogroup_;
    make_lab();
    const std::string read_only = "the file is read-only: make it writable (chmod u+w " + script_.string() +
                                  ") and run the launcher again";
    const Case cases[] = {
        {"root's 0444, as root", false, [](const fs::path& p) { ::chmod(p.c_str(), 0444); }, read_only},
        {"their own 0400, as root", false,
         [&](const fs::path& p) { ::chown(p.c_str(), nobody, nogroup), ::chmod(p.c_str(), 0400); },
         read_only},
        {"root's 0644, as nobody", true, [](const fs::path& p) { ::chmod(p.c_str(), 0644); },
         "it may not be written: Permission denied"},
        {"missing, in root's folder, as nobody", true, [](const fs::path& p) { fs::remove(p); },
         "cannot create it in " + (dir() / "lab").string() + ": Permission denied"},
        {"a folder, as root", false, [](const fs::path& p) { fs::remove(p), fs::create_directory(p); },
         "it is a folder, not a regular file: remove it, so that the script can be written there"},
        {"a named pipe, as root", false, [](const fs::path& p) { fs::remove(p), ::mkfifo(p.c_str(), 0644); },
         "it is a named pipe (FIFO), not a regular file: remove it, so that the script can be written there"},
        {"root's 0200, as root", false, [](const fs::path& p) { ::chmod(p.c_str(), 0200); }, ""},
        {"their own 0644 in root's folder, as nobody", true,
         [&](const fs::path& p) { ::chown(p.c_str(), nobody, nogroup), ::chmod(p.c_str(), 0644); },
         "no file can be made beside it in " + (dir() / "lab").string() + ": Permission denied"},
        {"their own 0644 in their folder, as nobody", true,
         [&](const fs::path& p) {
             ::chown(p.c_str(), nobody, nogroup), ::chmod(p.c_str(), 0644);
             ::chown(p.parent_path().c_str(), nobody, nogroup);
         },
         ""},
    };
    for (const auto& c : cases) {
        make_lab();
        c.make(script_);
        const bool existed = fs::exists(script_);
        const bool regular = fs::is_regular_file(script_);
        const FileState before = regular ? state_of(script_) : FileState{};
        const std::string expected =
            c.refusal.empty() ? "" : "Cannot write " + script_.string() + ": " + c.refusal;
        const auto user = c.as_nobody ? as_nobody() : [] {};

        const ChildResult told = in_child(user, [path = script_] {
            if (auto refusal = write_refusal(path_to_utf8(path))) throw RuntimeFailure(*refusal);
        });
        const ChildResult written = in_child(user, replace(kNew));

        EXPECT_EQ(told.message, expected) << c.name;
        EXPECT_EQ(written.message, expected) << c.name;
        EXPECT_EQ(written.ok, c.refusal.empty()) << c.name;
        if (!c.refusal.empty() && regular) {
            const FileState after = state_of(script_);
            EXPECT_EQ(after.bytes, kOld) << c.name;
            EXPECT_EQ(after.st.st_ino, before.st.st_ino) << c.name;
            EXPECT_EQ(after.st.st_mode, before.st.st_mode) << c.name;
        }
        if (!c.refusal.empty()) {
            EXPECT_EQ(entries_in(script_.parent_path()), existed ? 1u : 0u)
                << c.name << ": nothing left behind";
        }
    }
}

// An access ACL as the kernel stores it in system.posix_acl_access: the
// owner, the group and others from the mode, and one more user with rw.
std::string access_acl(mode_t mode, uid_t extra_user) {
    std::string acl;
    auto u16 = [&](unsigned v) { acl += static_cast<char>(v & 0xFF), acl += static_cast<char>(v >> 8); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    auto entry = [&](unsigned tag, unsigned perm, unsigned id) { u16(tag), u16(perm), u32(id); };
    u32(2);
    entry(0x01, (mode >> 6) & 7, ~0u);
    entry(0x02, 6, extra_user);
    entry(0x04, (mode >> 3) & 7, ~0u);
    entry(0x10, 6, ~0u);
    entry(0x20, mode & 7, ~0u);
    return acl;
}

std::optional<std::string> xattr_of(const fs::path& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<size_t>(n));
    return value;
}

// The README promises that the script keeps its permissions: an ACL and the
// user's own extended attributes are part of them.
TEST_F(ReplaceFile, AclAndExtendedAttributesAreKept) {
    for (bool as_user : {true, false}) {
        make_lab();
        ASSERT_EQ(::chown("lab", nobody_, nogroup_), 0);
        ASSERT_EQ(::chown(script_.c_str(), nobody_, nogroup_), 0);
        ASSERT_EQ(::chmod(script_.c_str(), 0640), 0);
        const std::string acl = access_acl(0640, 1);  // daemon may read and write
        if (::setxattr(script_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
            ::setxattr(script_.c_str(), "user.lab", "pump 2", 6, 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system keeps no ACL or user attribute";
        const auto acl_before = xattr_of(script_, "system.posix_acl_access");
        const FileState before = state_of(script_);

        const ChildResult result = in_child(
            as_user ? as_nobody() : [] {}, replace(kNew));

        ASSERT_TRUE(result.ok) << result.message;
        const FileState after = state_of(script_);
        EXPECT_EQ(after.bytes, kNew);
        EXPECT_EQ(xattr_of(script_, "system.posix_acl_access"), acl_before) << "as user: " << as_user;
        EXPECT_EQ(xattr_of(script_, "user.lab"), std::optional<std::string>("pump 2"))
            << "as user: " << as_user;
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, nobody_);
        EXPECT_EQ(entries_in(script_.parent_path()), 1u);
    }
}

TEST_F(ReplaceFile, OwnerAndGroupKeptWhenRootRewritesAnotherUsersScript) {
    ASSERT_EQ(::chown(script_.c_str(), nobody_, nogroup_), 0);
    ASSERT_EQ(::chmod(script_.c_str(), 0640), 0);

    replace_file_atomically(path_to_utf8(script_), kNew);

    const FileState after = state_of(script_);
    EXPECT_EQ(after.bytes, kNew);
    EXPECT_EQ(after.st.st_uid, nobody_);
    EXPECT_EQ(after.st.st_gid, nogroup_);
    EXPECT_EQ(after.st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(script_.parent_path()), 1u);
}

TEST_F(ReplaceFile, HardLinkSeesTheNewContent) {
    const fs::path link = dir() / "lab" / "copy-of-script";
    fs::create_hard_link(script_, link);

    replace_file_atomically(path_to_utf8(script_), kNew);

    EXPECT_EQ(read_bytes(script_), kNew);
    EXPECT_EQ(read_bytes(link), kNew);
    EXPECT_EQ(state_of(link).st.st_ino, state_of(script_).st.st_ino);
    EXPECT_EQ(state_of(script_).st.st_nlink, 2u);
}

TEST_F(ReplaceFile, FailedWriteLeavesTheOldScript) {
    // More than the file size limit allows, in place (a hard link, or root's
    // script that nobody may write but not hand over) and as a new file
    // beside the old one.
    struct Case {
        const char* name;
        bool hard_link;
        bool as_nobody;
    };
    const Case cases[] = {
        {"in place, hard link", true, false},
        {"in place, owner kept", false, true},
        {"temporary file", false, false},
    };
    const std::string too_big(4096, 'x');
    for (const auto& c : cases) {
        make_lab();
        const uid_t owner = c.as_nobody ? 0 : nobody_;
        const gid_t group = c.as_nobody ? 0 : nogroup_;
        ASSERT_EQ(::chown(script_.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(script_.c_str(), c.as_nobody ? 0666 : 0754), 0);
        if (c.as_nobody) ::chmod("lab", 0777);
        // A hard-linked script is written in place only in its owner's folder.
        if (c.hard_link) {
            ASSERT_EQ(::chown("lab", nobody_, nogroup_), 0);
            fs::create_hard_link(script_, dir() / "lab" / "link");
        }
        const FileState before = state_of(script_);
        const auto drop = as_nobody();
        const auto limit = with_file_size_limit(kOld.size() + 10);

        const ChildResult result = in_child(
            [&] {
                if (c.as_nobody) drop();
                limit();
            },
            replace(too_big));

        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_NE(result.message.find("Cannot write " + script_.string()), std::string::npos)
            << c.name << ": " << result.message;
        // In place, the journal of the new text is as large, and fails first.
        if (c.hard_link || c.as_nobody) {
            EXPECT_NE(result.message.find("cannot be kept in a journal"), std::string::npos)
                << c.name << ": " << result.message;
        }
        const FileState after = state_of(script_);
        EXPECT_EQ(after.bytes, kOld) << c.name;
        EXPECT_EQ(after.st.st_mode, before.st.st_mode) << c.name;
        EXPECT_EQ(after.st.st_uid, owner) << c.name;
        EXPECT_EQ(after.st.st_gid, group) << c.name;
        EXPECT_EQ(entries_in(script_.parent_path()), c.hard_link ? 2u : 1u) << c.name << ": nor its journal";
    }
}

TEST_F(ReplaceFile, RefusesWhatIsNoRegularFile) {
    fs::remove(script_);
    ASSERT_EQ(::mkfifo("lab/fifo", 0644), 0);
    fs::create_symlink("fifo", script_);

    EXPECT_THROW(replace_file_atomically(path_to_utf8(script_), kNew), RuntimeFailure);

    EXPECT_TRUE(fs::is_fifo("lab/fifo"));
}

// A name held before it is read: what is written is the file it led to
// then, and nothing when the name or the file there has changed since.
class HeldFile : public testing::TempDirTest {
protected:
    static void arrange() {
        fs::create_directory("real");
        write_bytes("real/target.sh", kOld);
        write_bytes("elsewhere", "someone else's\n");
        fs::create_symlink("real/target.sh", "link.sh");
    }
};

TEST_F(HeldFile, TheNameWritesOnlyTheFileItLedToWhenRead) {
    const passwd* pw = ::getpwnam("nobody");
    const struct {
        const char* name;
        std::function<void()> meddle;
        std::string refusal;  // the failure's text; empty: written
    } cases[] = {
        {"nothing changed", [] {}, ""},
        {"the link re-pointed",
         [] {
             fs::remove("link.sh");
             fs::create_symlink("elsewhere", "link.sh");
         },
         "Cannot write link.sh: it leads to another file (elsewhere) than when it was read (real/target.sh); "
         "it is "
         "left as it is"},
        {"another file renamed over the target",
         [] {
             write_bytes("real/other", "new\n");
             fs::rename("real/other", "real/target.sh");
         },
         "Cannot write real/target.sh: another file, owner or type is there than when it was read; it is "
         "left as "
         "it is"},
        {"the target made a link",
         [] {
             fs::remove("real/target.sh");
             fs::create_symlink("../elsewhere", "real/target.sh");
         },
         "Cannot write link.sh: it leads to another file (real/../elsewhere) than when it was read "
         "(real/target.sh); it is left as it is"},
        {"the target handed to another owner",
         [pw] {
             if (pw && ::geteuid() == 0) (void)!::chown("real/target.sh", pw->pw_uid, static_cast<gid_t>(-1));
         },
         pw && ::geteuid() == 0
             ? "Cannot write real/target.sh: another file, owner or type is there than when it "
               "was read; it is left as it is"
             : ""},
    };
    for (const auto& c : cases) {
        arrange();
        hold_file("link.sh");
        EXPECT_EQ(read_file_bytes("link.sh"), kOld) << c.name;
        c.meddle();
        const std::string before = read_bytes("real/target.sh");
        EXPECT_EQ(write_refusal("link.sh").value_or(""), c.refusal) << c.name;
        try {
            replace_file_atomically("link.sh", kNew);
            EXPECT_EQ(c.refusal, "") << c.name;
            EXPECT_EQ(read_bytes("real/target.sh"), kNew) << c.name;
            EXPECT_TRUE(fs::is_symlink("link.sh")) << c.name;
            // Its own write does not change the file it holds.
            replace_file_atomically("link.sh", kOld);
            EXPECT_EQ(read_bytes("real/target.sh"), kOld) << c.name;
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(e.what(), c.refusal) << c.name;
            EXPECT_EQ(read_bytes("real/target.sh"), before) << c.name;
        }
        EXPECT_EQ(read_bytes("elsewhere"), "someone else's\n") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator("real"), fs::directory_iterator()), 1)
            << c.name << ": no temporary file is left behind";
        fs::remove_all("real");
        fs::remove("link.sh");
        fs::remove("elsewhere");
    }
}

// The program's own file: a link in its place becomes a plain file, and a
// hard link of it keeps what it had; neither is written through.
TEST_F(HeldFile, TheProgramsOwnFileIsWrittenThroughNoOtherName) {
    arrange();
    replace_file_atomically("link.sh", kNew, WriteLinks::Replace);
    EXPECT_FALSE(fs::is_symlink("link.sh"));
    EXPECT_EQ(read_bytes("link.sh"), kNew);
    EXPECT_EQ(read_bytes("real/target.sh"), kOld);

    fs::create_hard_link("elsewhere", "own.ini");
    replace_file_atomically("own.ini", kNew, WriteLinks::Replace);
    EXPECT_EQ(read_bytes("own.ini"), kNew);
    EXPECT_EQ(read_bytes("elsewhere"), "someone else's\n");
}

// Run by root in nobody's folder, the launcher writes only what nobody could
// write there: each case is refused, with the file, its owner and what to do.
TEST_F(ReplaceFile, WritesOnlyWhatTheFoldersOwnerCouldWrite) {
    const fs::path roots = dir() / "roots-file";
    struct Case {
        const char* name;
        std::function<void(const fs::path& script)> make;
        std::string refusal;  // after "Cannot write SCRIPT: "
    };
    const Case cases[] = {
        {"a link of theirs to root's file",
         [&](const fs::path& p) {
             fs::remove(p), fs::create_symlink(roots, p);
             (void)!::lchown(p.c_str(), nobody_, nogroup_);
         },
         "it leads to " + roots.string() +
             ", which belongs to root, not to nobody, who owns its folder: make it a file of nobody's, and "
             "run "
             "the launcher again"},
        {"a link of root's to their file",
         [&](const fs::path& p) {
             write_bytes(dir() / "lab" / "real.sh", kOld);
             (void)!::chown((dir() / "lab" / "real.sh").c_str(), nobody_, nogroup_);
             fs::remove(p), fs::create_symlink("real.sh", p);
         },
         "the link " + script_.string() +
             " belongs to root, not to nobody, who owns its folder: make it a file of nobody's, and run the "
             "launcher again"},
        {"a link of theirs to nothing",
         [&](const fs::path& p) {
             fs::remove(p), fs::create_symlink(dir() / "cron.d-entry", p);
             (void)!::lchown(p.c_str(), nobody_, nogroup_);
         },
         "it is a link to " + (dir() / "cron.d-entry").string() +
             ", which does not exist: the launcher creates files only in the lab folder; remove the link, "
             "and "
             "run the launcher again"},
        {"a hard link of root's file",
         [&](const fs::path& p) { fs::remove(p), fs::create_hard_link(roots, p); },
         "it has other hard links and belongs to root, not to nobody, who owns its folder: make it a file of "
         "nobody's with no other hard link, and run the launcher again"},
    };
    for (const auto& c : cases) {
        make_lab();
        write_bytes(roots, kOld);
        ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
        c.make(script_);
        ASSERT_EQ(::chown("lab", nobody_, nogroup_), 0);
        const std::string expected = "Cannot write " + script_.string() + ": " + c.refusal;

        EXPECT_EQ(write_refusal(path_to_utf8(script_)).value_or(""), expected) << c.name;
        EXPECT_EQ(foreign_file_refusal(path_to_utf8(script_)).value_or("").substr(0, 40),
                  expected.substr(0, 40))
            << c.name;
        try {
            replace_file_atomically(path_to_utf8(script_), kNew);
            ADD_FAILURE() << c.name << ": written";
        } catch (const RuntimeFailure& e) {
            EXPECT_EQ(e.what(), expected) << c.name;
        }
        EXPECT_EQ(read_bytes(roots), kOld) << c.name;
        EXPECT_FALSE(fs::exists(dir() / "cron.d-entry")) << c.name;
        fs::remove(roots);
    }
}

// A hard link put where no script was while the window waited is another
// owner's file all the same.
TEST_F(ReplaceFile, AHardLinkPlacedAfterTheReadIsNotWritten) {
    const fs::path roots = dir() / "roots-file";
    write_bytes(roots, kOld);
    ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
    fs::remove(script_);
    ASSERT_EQ(::chown("lab", nobody_, nogroup_), 0);
    hold_file(path_to_utf8(script_));
    EXPECT_EQ(read_file_bytes(path_to_utf8(script_)), std::nullopt);

    fs::create_hard_link(roots, script_);

    EXPECT_THROW(replace_file_atomically(path_to_utf8(script_), kNew), RuntimeFailure);
    EXPECT_EQ(read_bytes(roots), kOld);
}

// What a run ended by a kill leaves is put right when the file is next held:
// its temporary files go, its write in place is finished; nothing else is
// touched.
class EarlierRun : public testing::TempDirTest {
protected:
    static std::string journal_of(const fs::path& file, const std::string& text) {
        struct stat st {};
        ::stat(file.c_str(), &st);
        char head[128];
        std::snprintf(head, sizeof head, "trelk-launcher journal 1\n%llu %llu %zu %016llx\n",
                      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                      text.size(), static_cast<unsigned long long>(fnv1a64(text)));
        return head + text;
    }
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(".")) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(EarlierRun, ItsStaleTemporaryFilesAreRemoved) {
    write_bytes("launch_command.sh", kOld);
    write_bytes(".launch_command.sh.0a9f3c", kNew);  // killed before its rename
    write_bytes(".launch_command.sh.0a9f3", kNew);   // not the pattern
    write_bytes(".launch_command.sh.0A9F3C", kNew);  // not the pattern
    write_bytes(".other.sh.0a9f3c", kNew);           // another file's
    write_bytes(".launch_command.sh.1b2c3d", kNew);  // a live run's
    const int live = ::open(".launch_command.sh.1b2c3d", O_RDONLY);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    const passwd* pw = ::getpwnam("nobody");
    const bool as_root = ::geteuid() == 0 && pw;
    if (as_root) {
        write_bytes(".launch_command.sh.4e5f60", kNew);  // another user's
        ASSERT_EQ(::chown(".launch_command.sh.4e5f60", pw->pw_uid, static_cast<gid_t>(-1)), 0);
    }

    hold_file("launch_command.sh");

    std::vector<std::string> left = {".launch_command.sh.0A9F3C", ".launch_command.sh.0a9f3",
                                     ".launch_command.sh.1b2c3d", ".other.sh.0a9f3c", "launch_command.sh"};
    if (as_root) left.insert(left.begin() + 3, ".launch_command.sh.4e5f60");
    EXPECT_EQ(names(), left);
    EXPECT_EQ(read_bytes("launch_command.sh"), kOld);
    ::close(live);
}

TEST_F(EarlierRun, NoDescriptorOfAWriteIsInheritedByAProgramStartedMeanwhile) {
    write_bytes("launch_command.sh", kOld);
    write_bytes(".launch_command.sh.0a9f3c", kNew);  // killed before its rename
    FD_ZERO(&g_inheritable_before);
    for (int fd = 3; fd < FD_SETSIZE; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) FD_SET(fd, &g_inheritable_before);
    }
    g_inheritable = -1;
    g_watch_descriptors = true;

    hold_file("launch_command.sh");
    replace_file_atomically("launch_command.sh", kNew);
    replace_file_atomically("launch_devices.ini", kNew, WriteLinks::Replace);

    g_watch_descriptors = false;
    EXPECT_EQ(g_inheritable.load(), -1) << "descriptor " << g_inheritable.load() << " is not close-on-exec";
    EXPECT_EQ(read_bytes("launch_command.sh"), kNew);
}

TEST_F(EarlierRun, ItsWriteInPlaceIsFinishedFromItsJournal) {
    const std::string torn = kNew + kOld.substr(kNew.size() - 20);
    struct Case {
        const char* name;
        std::function<std::string()> journal;  // made after the script
        std::string script_after;
        bool journal_left;
    };
    const Case cases[] = {
        {"whole: the write is finished", [] { return journal_of("launch_command.sh", kNew); }, kNew, false},
        {"cut short: the file was not touched yet",
         [] { return journal_of("launch_command.sh", kNew).substr(0, 60); }, torn, false},
        {"for another file", [] { return journal_of(".", kNew); }, torn, false},
    };
    for (const auto& c : cases) {
        write_bytes("launch_command.sh", torn);
        write_bytes(".launch_command.sh.journal", c.journal());
        ::chmod(".launch_command.sh.journal", 0600);
        testing::LogCapture log;

        hold_file("launch_command.sh");

        EXPECT_EQ(read_file_bytes("launch_command.sh"), c.script_after) << c.name;
        EXPECT_EQ(fs::exists(".launch_command.sh.journal"), c.journal_left) << c.name;
        EXPECT_EQ(log.text().find("cut short by a run that ended early") != std::string::npos,
                  c.script_after == kNew)
            << c.name << ": " << log.text();
    }
}

// A journal held by a live run is that run's: the file is mid-write.
TEST_F(EarlierRun, ALiveRunsJournalStopsTheRead) {
    write_bytes("launch_command.sh", kOld);
    write_bytes(".launch_command.sh.journal", journal_of("launch_command.sh", kNew));
    const int live = ::open(".launch_command.sh.journal", O_RDONLY);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    EXPECT_THROW(hold_file("launch_command.sh"), RuntimeFailure);

    EXPECT_EQ(read_bytes("launch_command.sh"), kOld);
    EXPECT_TRUE(fs::exists(".launch_command.sh.journal"));
    ::close(live);
}

// A hard-linked script is written in place, through its journal, which is
// gone afterwards; the journal is written before the script is touched.
TEST_F(EarlierRun, AWriteInPlaceGoesThroughItsJournal) {
    write_bytes("launch_command.sh", kOld);
    fs::create_hard_link("launch_command.sh", "other-name");
    replace_file_atomically("launch_command.sh", kNew);
    EXPECT_EQ(read_bytes("other-name"), kNew);
    EXPECT_EQ(names(), (std::vector<std::string>{"launch_command.sh", "other-name"}));
}

// Two threads: one writes new files, the other creates its own and expects
// the process's umask. Reading the umask by setting it would let the other
// thread's files be made under 0.
TEST(NewFile, TakesTheUmaskWithoutChangingIt) {
    const fs::path folder = testing::make_temp_dir("trelk-umask-");
    const mode_t old_mask = ::umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread other([&] {
        for (int i = 0; !done; ++i) {
            const fs::path p = folder / ("other" + std::to_string(i % 8));
            const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            struct stat st {};
            if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrong;
            if (fd >= 0) ::close(fd);
            ::unlink(p.c_str());
        }
    });
    const std::string script = path_to_utf8(folder / "new.sh");
    for (int i = 0; i < 300; ++i) {
        replace_file_atomically(script, kNew);
        struct stat st {};
        ::stat(script.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ::unlink(script.c_str());
    }
    done = true;
    other.join();
    ::umask(old_mask);
    EXPECT_EQ(wrong, 0) << "files made by another thread under a umask of 0";
    fs::remove_all(folder);
}

class ReadFile : public testing::TempDirTest {};

// The system failing to read a file is said, with its reason; never an empty
// or a missing file. (/proc/self/mem fails its first read with EIO.)
TEST_F(ReadFile, AnIOErrorIsNamed) {
    try {
        const auto bytes = read_file_bytes("/proc/self/mem");
        ADD_FAILURE() << "read as "
                      << (bytes ? "a file of " + std::to_string(bytes->size()) + " bytes" : "none");
    } catch (const FileReadError& e) {
        EXPECT_EQ(std::string(e.what()), "/proc/self/mem cannot be read: Input/output error");
    }
}

TEST_F(ReadFile, SizeLimit) {
    write_bytes("at-limit", "");
    fs::resize_file("at-limit", kMaxFileSize);
    auto bytes = read_file_bytes("at-limit");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kMaxFileSize);

    write_bytes("beyond", "");
    fs::resize_file("beyond", kMaxFileSize + 1);
    try {
        read_file_bytes("beyond");
        ADD_FAILURE() << "a file beyond the limit was read";
    } catch (const FileTooLarge& e) {
        EXPECT_NE(std::string(e.what()).find("beyond"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("16 MiB"), std::string::npos) << e.what();
    }
}

#ifndef _WIN32
// Files in /proc tell a size of 0: everything is read past what fstat said,
// through more than one read.
TEST_F(ReadFile, AFileThatTellsNoSizeIsReadToItsEnd) {
    const auto status = read_file_bytes("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("Name:", 0), 0u) << *status;
    EXPECT_GT(status->size(), 256u);
    EXPECT_NE(status->find("\nvoluntary_ctxt_switches:"), std::string::npos) << *status;
    EXPECT_EQ(status->back(), '\n');
}
#endif

std::atomic<int> g_signals{0};

// A signal that lands while the descriptor is full cuts the write short
// with EINTR and nothing written; the rest still follows.
TEST(WriteAll, GoesOnWhereASignalCutTheWriteShort) {
    g_signals = 0;  // counted afresh by every run of this test
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string fill(static_cast<size_t>(capacity), 'f');
    ASSERT_EQ(::write(fds[1], fill.data(), fill.size()), capacity) << "the pipe is full now";
    struct sigaction count {
    }, old{};
    count.sa_handler = [](int) { ++g_signals; };
    sigemptyset(&count.sa_mask);
    count.sa_flags = 0;  // no SA_RESTART: the blocked write answers EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &count, &old), 0);

    const std::string rest = "the rest:" + std::string(100000, 'r');
    bool written = false;
    std::thread writer([&] {
        written = write_all(fds[1], rest);
        ::close(fds[1]);  // the end of what the reader gets, however far the write came
    });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(writer.native_handle(), SIGUSR1);
    }
    std::string got;
    char buffer[65536];
    while (got.size() < fill.size() + rest.size()) {
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ::close(fds[0]);
    EXPECT_EQ(g_signals, 5);
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == fill + rest) << got.size() << " bytes of " << fill.size() + rest.size();
}

TEST(WriteAll, FalseWhenTheDescriptorRefuses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // No reader: EPIPE, once SIGPIPE no longer ends the process.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old);
    EXPECT_FALSE(write_all(fds[1], "lost"));
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(fds[1]);
    EXPECT_FALSE(write_all(-1, "x"));
}

}  // namespace
}  // namespace trelk
