#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // follow_moved_devices: a device found on another port is followed there
    // without asking.
    bool follow_moved_devices = false;
};

// Reads [Commands] of launch.ini in the working directory. A fault in the
// file, or a file, section or device count that is not there, is logged as a
// warning and, when `warnings` is given, added to it for the user.
LaunchInfo get_launch_info_from_config(std::vector<std::string>* warnings = nullptr);

}  // namespace trelk
