#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace trelk {

// Operating-system name in lower case: "linux", "windows", "freebsd", ...
std::string system_name();

// Pointer width of this process in bits.
int pointer_width();

// The folder of the executable, symlinks resolved: the program's own files
// (gui/, debian/, win32/, win64/, the window module) live there. Always an
// absolute path; RuntimeFailure when the system does not tell it.
std::filesystem::path data_directory();

// The local date and time of a moment; safe on any thread.
std::tm local_time(std::time_t when);

// The platform's default text encoding. Windows' ANSI code page is stood in
// for by cp1252 where Windows is only pretended, its console's (OEM) code
// page by cp437.
enum class TextEncoding { Utf8, Cp1252, AnsiCodePage, Cp437, OemCodePage };
TextEncoding default_encoding();

// What the command file is written and read in: what its shell reads. cmd.exe
// reads a batch file in the console's code page, not in the ANSI one.
TextEncoding command_file_encoding();

// Ends the process with status at once, standard output and error flushed:
// no exit hook, no destructor of a static object, no library told.
[[noreturn]] void end_process_now(int status);

// Tests pretend to be another platform; nullopt restores the real fact.
// A data directory that is empty or relative stands for one that is unknown.
void override_system_name(std::optional<std::string> name);
void override_pointer_width(std::optional<int> bits);
void override_data_directory(std::optional<std::filesystem::path> dir);
void override_default_encoding(std::optional<TextEncoding> encoding);
void override_command_file_encoding(std::optional<TextEncoding> encoding);

#ifdef _WIN32
// The system's own words for a Windows error code, in the user's language.
std::string system_error_text(unsigned long code);
#endif

}  // namespace trelk
