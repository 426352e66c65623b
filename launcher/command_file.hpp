#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_config.hpp"

namespace trelk {

// "launch_command.bat" on Windows, "launch_command.sh" elsewhere.
std::string get_command_file_name();

// The file's command line: the line right after those that the pre-launch
// command takes, with its line feed if it has one. Empty text on any problem
// (no file, fewer lines, bytes that do not decode in the command file's
// encoding).
std::string get_command_from_file(const std::string& command_file, const std::string& pre_launch_command);

// The script's bytes, read once for its command line and its digest; none
// when there is none or it cannot be read (one too large is said in a warning).
std::optional<std::string> read_command_file(const std::string& command_file);

// get_command_from_file on the file's bytes, already read.
std::string command_from_script(const std::string& bytes, const std::string& pre_launch_command);

// How many lines of the command file the pre-launch command takes, an empty
// one included.
size_t pre_launch_line_count(const std::string& pre_launch_command);

bool command_is_valid(const std::string& command, const std::string& template_);

std::vector<std::string> get_device_urls_from_command(const std::string& command,
                                                      const std::string& template_);

// The device URLs of a command that fits the template, in device order;
// none when it does not fit (and the log says why). When every device has
// its flag (device_args, in device order), each flag must stand in one of
// the places the template gives the devices, followed by its URL, and each
// URL is the one after its device's flag, in whatever order the flags stand.
std::optional<std::vector<std::string>> device_urls_of_command(const std::string& command,
                                                               const std::string& template_,
                                                               const std::vector<std::string>& device_args);

// Writes the pre-launch command and the filled-in template, replacing the old
// file in one step; answers the bytes written. RuntimeFailure when it cannot
// be written.
std::string make_command_file(const std::string& file_name, const LaunchInfo& launch_info);

// The bytes make_command_file would write; RuntimeFailure when the system's
// encoding cannot hold its text, a placeholder has no URL or a URL has a
// character the shell would read (url_refusal).
std::string command_file_bytes(const std::string& file_name, const LaunchInfo& launch_info);
// The same with these URLs in the record's place.
std::string command_file_bytes(const std::string& file_name, const LaunchInfo& launch_info,
                               const std::vector<std::string>& device_urls);

// The first character of a URL that the script's shell (cmd on Windows, sh
// elsewhere) would read as more than a character of it; none when none.
std::optional<char> shell_special_in(std::string_view url);
// Why the URL of the device at `position` (from 0) cannot be written into
// the script; none when it can.
std::optional<std::string> url_refusal(std::string_view url, std::size_t position);

// Cut at every single space; two spaces give an empty element.
std::vector<std::string> split_elements(std::string_view text);

// ['a', 'b'] with \n, \r, \t and \\ escaped, so the list stays on one line.
std::string render_elements(const std::vector<std::string>& elements);

// Replaces each {device_url_N} by the N-th URL; other braces stay as they are.
std::string fill_template(const std::string& template_, const std::vector<std::string>& device_urls);

}  // namespace trelk
