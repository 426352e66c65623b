#include "common/dynlib.hpp"

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace trelk {

DynamicLibrary DynamicLibrary::load(const std::filesystem::path& path) {
    // A relative name would be looked up in the working folder or along the
    // search path: either may hold a library that is not ours.
    if (!path.is_absolute()) throw RuntimeFailure("Cannot load " + path_to_utf8(path) + ": not an absolute path");
#ifdef _WIN32
    // What the module imports (Qt's DLLs, the C++ runtime), and whatever is
    // loaded later without a path, comes from the module's folder, the
    // program's or the system's: never from the working folder, which is the
    // lab's, nor from PATH.
    static const bool narrowed = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
    (void)narrowed;
    // That narrowing holds for the whole process: a library that loads a DLL
    // of its own by bare name at run time (a vendor's USB driver beside it)
    // would not find it, as Windows finds it for any ordinary program. Its
    // own folder is searched too, from its start-up on.
    const DLL_DIRECTORY_COOKIE own_folder = AddDllDirectory(path.parent_path().wstring().c_str());
    HMODULE h = LoadLibraryExW(path.wstring().c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!h) {
        const DWORD error = GetLastError();
        if (own_folder) RemoveDllDirectory(own_folder);
        throw RuntimeFailure("Cannot load " + path_to_utf8(path) + ": " + system_error_text(error));
    }
    return DynamicLibrary(reinterpret_cast<void*>(h), path);
#else
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        throw RuntimeFailure("Cannot load " + path_to_utf8(path) + ": " + (why ? why : "unknown error"));
    }
    return DynamicLibrary(h, path);
#endif
}

void* DynamicLibrary::symbol(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

}  // namespace trelk
