#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_config.hpp"

namespace trelk {

// "launch_command.bat" on Windows, "launch_command.sh" elsewhere.
std::string get_command_file_name();

// The file's third line, with its line feed if it has one; empty text on any
// problem (no file, fewer lines, bytes that are not UTF-8).
std::string get_command_from_file(const std::string& command_file);

bool command_is_valid(const std::string& command, const std::string& template_);

std::vector<std::string> get_device_urls_from_command(const std::string& command,
                                                      const std::string& template_);

// Writes the pre-launch command and the filled-in template, replacing the old
// file in one step. RuntimeFailure when it cannot be written.
void make_command_file(const std::string& file_name, const LaunchInfo& launch_info);

// Cut at every single space; two spaces give an empty element.
std::vector<std::string> split_elements(std::string_view text);

// ['a', 'b'] with \n, \r, \t and \\ escaped, so the list stays on one line.
std::string render_elements(const std::vector<std::string>& elements);

// Replaces each {device_url_N} by the N-th URL; other braces stay as they are.
std::string fill_template(const std::string& template_, const std::vector<std::string>& device_urls);

}  // namespace trelk
