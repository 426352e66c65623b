#pragma once

#include <filesystem>
#include <string>

namespace trelk {

// A shared library loaded for the rest of the process: never unloaded, since
// its functions may still be called from exit hooks.
class DynamicLibrary {
public:
    // RuntimeFailure naming the file and the loader's reason when it fails.
    // Only an absolute path is loaded, never one searched for.
    static DynamicLibrary load(const std::filesystem::path& path);

    // nullptr when the library has no such symbol.
    void* symbol(const char* name) const;

    const std::filesystem::path& path() const { return path_; }

private:
    DynamicLibrary(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::filesystem::path path_;
};

}  // namespace trelk
