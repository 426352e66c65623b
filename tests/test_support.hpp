#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// Each test works in a fresh temporary folder of its own, as the launcher
// works in the folder of the application's configuration.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "trelk-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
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
                ("trelk-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        old_ = set_log_fd(fd_);
    }
    ~LogCapture() {
        set_log_fd(old_);
        ::close(fd_);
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
