#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launch_config.hpp"

namespace trelk {

using FindPortsFn = std::function<std::vector<std::string>(const std::string& device_type)>;
using ShowWindowFn = std::function<std::vector<std::string>(std::int64_t num_devices,
                                                            const std::vector<std::string>& device_types)>;

// What the sequence asks of the world; the program wires the real ones.
struct LaunchCollaborators {
    FindPortsFn find_ports;
    ShowWindowFn show_window;
};

// True when every device URL of the record is found for its device type.
bool check_device_urls(const LaunchInfo& launch_info, const FindPortsFn& find_ports);

// The whole pass; answers the exit status. Failures it does not handle
// (configuration, writing) are thrown to the caller.
int run_launch_sequence(const LaunchCollaborators& collaborators);

// The program's run with the real collaborators; ends the process.
[[noreturn]] void run();

// The error report for a failure that ends the program, without line feed.
std::string error_report(const std::exception& failure);

}  // namespace trelk
