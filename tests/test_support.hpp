#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/platform.hpp"

namespace trelk::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline int process_id() {
#ifdef _WIN32
    return ::_getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// The refusal of a script marked read-only (no write bit, or Windows'
// attribute), which says how to undo the mark on this platform.
inline std::string read_only_refusal(const std::string& name) {
#ifdef _WIN32
    return "Cannot write " + name +
           ": the file is read-only: untick Read-only in its Properties (or run attrib -r \"" + name +
           "\") and run the launcher again";
#else
    return "Cannot write " + name + ": the file is read-only: make it writable (chmod u+w " + name +
           ") and run the launcher again";
#endif
}

// Sets (or, with nullopt, removes) a variable of this process's environment,
// which the stand-in library and child processes read.
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value->c_str() : "");  // "" removes it
#else
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
#endif
}

// The executable running now; the build folder's layout is found from it.
inline fs::path executable_path() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
    return fs::path(buf);
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// The build folder: tests live in its tests/ folder.
inline fs::path build_dir() { return executable_path().parent_path().parent_path(); }

// A folder of its own under the temporary folder, made new.
inline fs::path make_temp_dir(const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<unsigned>(process_id())};
    for (;;) {
        fs::path dir = fs::temp_directory_path() /
                       (prefix + std::to_string(process_id()) + "-" + std::to_string(random() % 1000000000));
        if (fs::create_directory(dir)) return dir;
    }
}

// Each test works in a fresh temporary folder of its own, as the launcher
// works in the folder of the application's configuration.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        dir_ = make_temp_dir("trelk-test-");
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
        override_system_name(std::nullopt);
        override_pointer_width(std::nullopt);
        override_default_encoding(std::nullopt);
        override_command_file_encoding(std::nullopt);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path old_;
    fs::path dir_;
};

// Points the process log at a file while it lives.
class LogCapture {
public:
    LogCapture() {
        path_ = fs::temp_directory_path() /
                ("trelk-log-" + std::to_string(process_id()) + "-" + std::to_string(counter()++));
#ifdef _WIN32
        // Binary, so that the records read back as they were written.
        fd_ = ::_wopen(path_.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_APPEND | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
#else
        fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
#endif
        old_ = set_log_fd(fd_);
    }
    ~LogCapture() {
        set_log_fd(old_);
#ifdef _WIN32
        ::_close(fd_);
#else
        ::close(fd_);
#endif
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string text() const { return read_bytes(path_); }

    // The messages with their level, without the time stamps: "INFO - msg".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        const std::string all = text();
        size_t pos = 0;
        while (pos < all.size()) {
            // A record starts with "YYYY-MM-DD HH:MM:SS - "; a line feed inside a
            // message continues the record.
            size_t next = pos;
            for (;;) {
                next = all.find('\n', next);
                if (next == std::string::npos || is_record_start(all, next + 1)) break;
                ++next;
            }
            std::string rec = all.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            out.push_back(rec.size() > 22 ? rec.substr(22) : rec);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
        return out;
    }

    static bool is_record_start(const std::string& s, size_t at) {
        if (at + 22 > s.size()) return at >= s.size();
        auto digit = [&](size_t i) { return s[at + i] >= '0' && s[at + i] <= '9'; };
        return digit(0) && digit(1) && digit(2) && digit(3) && s[at + 4] == '-' && s[at + 7] == '-' &&
               s[at + 10] == ' ' && s[at + 13] == ':' && s[at + 16] == ':' &&
               s.compare(at + 19, 3, " - ") == 0;
    }

private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    fs::path path_;
    int fd_ = -1;
    int old_ = 2;
};

}  // namespace trelk::testing
