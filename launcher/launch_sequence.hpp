#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launch_config.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// The exit statuses of trelk-launcher: the script kept or written, an error,
// the setup cancelled (the window closed without the button, or an answer of
// the wrong length).
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitCancelled = 2;

using FindPortsFn = std::function<std::vector<std::string>(const std::string& device_type)>;
// `warnings`: faults the user should see before choosing (a half-read launch.ini).
using ShowWindowFn = std::function<std::vector<std::string>(std::int64_t num_devices,
                                                            const std::vector<std::string>& device_types,
                                                            const std::vector<std::string>& warnings,
                                                            const DeviceHints& hints)>;

// What the sequence asks of the world; the program wires the real ones.
// set_call_deadline, when set, hears launch.ini's device_timeout before the
// first search.
struct LaunchCollaborators {
    FindPortsFn find_ports;
    ShowWindowFn show_window;
    std::function<void(std::chrono::milliseconds)> set_call_deadline;
};

// True when every device URL of the record is found for its device type.
bool check_device_urls(const LaunchInfo& launch_info, const FindPortsFn& find_ports);

// The whole pass; answers the exit status. Failures it does not handle
// (configuration, writing) are thrown to the caller. `step`, when given,
// names the step that is running, for a report that has nothing else to say.
int run_launch_sequence(const LaunchCollaborators& collaborators, const char** step = nullptr);

// The pass with every failure reported to `report_to`; answers the exit status.
int run_and_report(const LaunchCollaborators& collaborators, std::FILE* report_to);

// The program's run with the real collaborators; ends the process.
[[noreturn]] void run();

// The error report for a failure that ends the program, without line feed.
std::string error_report(const std::exception& failure);

}  // namespace trelk
