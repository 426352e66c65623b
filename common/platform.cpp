/*
 * Answers questions about the system the process runs on: its name, pointer width, own folder,
 * local time and text encodings, and ends the process on demand. Each answer that can be
 * overridden has an optional global, and its getter prefers that value to the real fact. The real
 * system name and executable folder are looked up on first use and kept. Off Windows the encodings
 * follow system_name(), so an overridden name changes them too. The overrides have no lock, so set
 * them while no other thread is calling the getters.
 */
#include "common/platform.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/failures.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace trelk {
namespace {

std::optional<std::string> g_system;
std::optional<int> g_bits;
std::optional<std::filesystem::path> g_data_dir;
// Off Windows this also reaches command_file_encoding(), as long as that has no override of its
// own and the system name is not "windows".
std::optional<TextEncoding> g_encoding;
std::optional<TextEncoding> g_command_file_encoding;

#ifdef _WIN32
const char* const kWhereExeIsTold = "";
#else
// Lands in the middle of data_directory()'s message, just before the semicolon, hence the leading
// space.
const char* const kWhereExeIsTold = " (/proc/self/exe cannot be read)";
#endif

std::string real_system_name() {
#ifdef _WIN32
    return "windows";
#elif defined(__linux__)
    // What uname would answer, lowercased: a Linux build runs on Linux only.
    return "linux";
#else
    struct utsname u {};
    if (uname(&u) != 0) return "";
    std::string name = u.sysname;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
#endif
}

std::filesystem::path real_executable_path() {
#ifdef _WIN32
    // 32768 characters hold the longest extended path Windows allows, with its terminator, so no
    // retry with a larger buffer is needed.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // n leaves out the terminator. On failure it is 0, which makes the path empty.
    buf.resize(n);
    return std::filesystem::path(buf);
#else
    // The kernel's own name of the file, absolute and without links.
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink neither adds a terminator nor reports a cut name. A result that fills the buffer
    // may be cut, so 4095 bytes is the longest name accepted and 4096 counts as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(buf);
#endif
}

// Neither changes while the process runs: each is asked of the system once.
const std::string& system_name_once() {
    static const std::string name = real_system_name();
    return name;
}

const std::filesystem::path& executable_folder_once() {
    // A static local is initialized once even when several threads arrive together. A failed
    // lookup is kept as well, so data_directory() goes on throwing on later calls.
    static const std::filesystem::path dir = [] {
        const auto exe = real_executable_path();
#ifdef _WIN32
        // With an error code canonical() does not throw; if links cannot be resolved, the path as
        // Windows gave it is used.
        std::error_code ec;
        auto resolved = std::filesystem::canonical(exe, ec);
        return (ec ? exe : resolved).parent_path();
#else
        // The parent of an empty path is empty, and so not absolute: this is how a failed lookup
        // reaches the check in data_directory().
        return exe.parent_path();
#endif
    }();
    return dir;
}

}  // namespace

std::string system_name() { return g_system ? *g_system : system_name_once(); }

// sizeof counts bytes: a pointer of 8 bytes gives 64.
int pointer_width() { return g_bits ? *g_bits : static_cast<int>(sizeof(void*) * 8); }

std::filesystem::path data_directory() {
    // An override passes the same check below as the real folder.
    const std::filesystem::path dir = g_data_dir ? *g_data_dir : executable_folder_once();
    // A relative folder would be the working folder, where anyone may put a
    // library: code is never loaded from there.
    if (!dir.is_absolute())
        throw RuntimeFailure(std::string("The program's own folder cannot be found") + kWhereExeIsTold +
                             "; its device library and window are loaded only from there");
    return dir;
}

std::tm local_time(std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    // Fills the caller's own struct, where std::localtime would share one buffer between threads.
    // The Windows call above takes its arguments the other way round.
    localtime_r(&when, &local);
#endif
    return local;
}

TextEncoding default_encoding() {
    if (g_encoding) return *g_encoding;
#ifdef _WIN32
    return TextEncoding::AnsiCodePage;
#else
    return system_name() == "windows" ? TextEncoding::Cp1252 : TextEncoding::Utf8;
#endif
}

TextEncoding command_file_encoding() {
    if (g_command_file_encoding) return *g_command_file_encoding;
#ifdef _WIN32
    return TextEncoding::OemCodePage;
#else
    // Going through default_encoding() keeps the command file in step with an overridden default.
    return system_name() == "windows" ? TextEncoding::Cp437 : default_encoding();
#endif
}

void override_system_name(std::optional<std::string> name) { g_system = std::move(name); }
void override_pointer_width(std::optional<int> bits) { g_bits = bits; }
void override_data_directory(std::optional<std::filesystem::path> dir) { g_data_dir = std::move(dir); }
void override_default_encoding(std::optional<TextEncoding> encoding) { g_encoding = encoding; }
void override_command_file_encoding(std::optional<TextEncoding> encoding) {
    g_command_file_encoding = encoding;
}

void end_process_now(int status) {
    // _Exit and TerminateProcess do not flush the stdio buffers, so output still held there would
    // be lost.
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    // ExitProcess would still tell every DLL, under the loader's lock, which
    // a thread stuck in a DLL's start-up holds.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

#ifdef _WIN32
// The system's own words for an error, as the user's Windows speaks them.
std::string system_error_text(unsigned long err) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer,
    // hence the cast of &text. LocalFree must release it.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (n > 0 && text) message = wide_to_utf8(std::wstring_view(text, n));
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break; without them the text fits inside a
    // longer sentence. "Access is denied.\r\n" becomes "Access is denied".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    // A code the system has no words for still gives a usable message, such as "system error
    // 12345".
    if (message.empty()) message = "system error " + std::to_string(err);
    return message;
}
#endif

}  // namespace trelk
