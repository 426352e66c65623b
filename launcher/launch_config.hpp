#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini.hpp"
#include "volmibase/call_deadline.hpp"

namespace trelk {

// More devices than this cannot be meant; such a count is refused like a
// value that is no integer.
constexpr std::int64_t kMaxDevices = 4096;

struct LaunchInfo {
    std::string template_;  // "template" is a C++ keyword
    std::string pre_launch_command;
    std::string command;
    std::int64_t num_devices = 0;  // a negative count acts as none
    // One per device (none when num_devices <= 0); empty: that device has no type.
    std::vector<std::string> device_types;
    std::vector<std::string> device_urls;
    // device_arg_N of each device, in device order: the role it is known by.
    std::vector<std::string> device_args;
    // device_timeout: how long each call into the device library is waited for.
    std::chrono::milliseconds device_timeout = kDefaultCallDeadline;
    // follow_moved_devices: a device found on another port is followed there
    // without asking.
    bool follow_moved_devices = false;
    // launch.ini read only up to a line that breaks the INI rules: that
    // line and what is wrong with it. Nothing may be written from such a
    // reading: the entries after the line are missing from it.
    std::optional<std::string> read_fault;
    // No launch.ini file in the folder (none, or a folder or another kind
    // of file by that name): why. Nothing is written without one.
    std::optional<std::string> no_file;
};

// Reads [Commands] of launch.ini in the working directory. A fault in the
// file, a file that cannot be read or is none, or a file, section or device
// count that is not there, is logged as a warning and, when `warnings` is
// given, added to it for the user. `launch_ini`, when given, is the file as
// read already (by read_launch_ini), not read again.
LaunchInfo get_launch_info_from_config(std::vector<std::string>* warnings = nullptr,
                                       const IniFile* launch_ini = nullptr);

// The longest device_timeout that is used; a longer one is warned about and
// cut to this.
inline constexpr std::chrono::milliseconds kMaxDeviceTimeout{600000};

// device_timeout's value: decimal seconds above zero ("10", "2.5", ".5"),
// to the millisecond (rounded up), at most 1e12 s. Nullopt for anything else
// (signs, exponents, hexadecimal, "inf").
std::optional<std::chrono::milliseconds> parse_device_timeout(std::string_view text);

// device_timeout of launch.ini, for the device library's loading, which
// comes before the run and its log: read quietly, the default for whatever
// is missing or wrong (the run says what, once it reads launch.ini).
std::chrono::milliseconds device_timeout_of_launch_ini();
// The same of launch.ini as read already.
std::chrono::milliseconds device_timeout_of_launch_ini(const IniFile& launch_ini);

// launch.ini read quietly, once for the whole run: none when reading it
// failed, which the run then meets, and says, itself.
std::optional<IniFile> read_launch_ini();

}  // namespace trelk
