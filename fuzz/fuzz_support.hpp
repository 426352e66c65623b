#pragma once

// What the targets share. The readers work on files in the working directory,
// so each target runs in a scratch folder of its own (on /dev/shm when there
// is one: the command file is flushed on every write), and the log goes nowhere.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace trelk::fuzz {

inline void enter_scratch_folder() {
    static const bool entered = [] {
        namespace fs = std::filesystem;
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string folder = (base / "trelk-fuzz-XXXXXX").string();
        if (!::mkdtemp(folder.data()) || ::chdir(folder.c_str()) != 0) {
            std::perror("trelk fuzz: cannot make a scratch folder");
            std::abort();
        }
        static std::string made = folder;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        set_log_fd(::open("/dev/null", O_WRONLY));
        return true;
    }();
    (void)entered;
}

inline void write_file(const char* name, std::string_view bytes) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(name);
        std::abort();
    }
}

// An invariant that does not hold is a finding: abort, so libFuzzer keeps the input.
inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace trelk::fuzz
