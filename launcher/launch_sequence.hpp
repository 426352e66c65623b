#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/device_memory.hpp"
#include "launcher/launch_config.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// The exit statuses of trelk-launcher: the script kept or written, an error,
// the setup cancelled (the window closed without the button, or an answer of
// the wrong length).
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitCancelled = 2;

using FindPortsFn = std::function<std::vector<std::string>(const std::string& device_type)>;
using FindDevicesFn = std::function<std::vector<FoundDevice>(const std::string& device_type)>;
// `warnings`: faults the user should see before choosing (a half-read launch.ini).
// `script_refusal`: why the script cannot be written, empty when it can; the
// window then tells the user so and takes no choice.
using ShowWindowFn = std::function<std::vector<std::string>(
    std::int64_t num_devices, const std::vector<std::string>& device_types,
    const std::vector<std::string>& warnings, const DeviceHints& hints, const std::string& script_refusal)>;

// What the sequence asks of the world; the program wires the real ones.
// set_call_deadline, when set, hears launch.ini's device_timeout before the
// first search. find_devices, when set, is searched instead of find_ports;
// the window's searches are heard through a FoundDeviceListener.
// launch_ini, when set, is launch.ini as read already, at the start.
struct LaunchCollaborators {
    FindPortsFn find_ports;
    ShowWindowFn show_window;
    std::function<void(std::chrono::milliseconds)> set_call_deadline;
    FindDevicesFn find_devices;
    const IniFile* launch_ini = nullptr;
};

// True when every device URL of the record is found for its device type.
bool check_device_urls(const LaunchInfo& launch_info, const FindPortsFn& find_ports);

// What the check learnt of each position, counted from 0.
struct DeviceCheck {
    bool passed = true;
    std::vector<bool> failed;
    // The devices found for the position's type; none where no search was made or it failed.
    std::vector<std::optional<std::vector<FoundDevice>>> found;
    // The identity the position is bound to by launch_devices.ini; empty: not bound.
    std::vector<std::string> bound;
};

// check_device_urls, with each position bound by `memory` checked to carry
// its device. It stops at the first position that fails unless
// every_position is set. Each type is searched once, its answer serving
// every position of the type.
DeviceCheck check_devices(const LaunchInfo& launch_info, const FindDevicesFn& find_devices,
                          const DeviceMemory& memory, bool every_position);

// The whole pass; answers the exit status. Failures it does not handle
// (configuration, writing) are thrown to the caller. `step`, when given,
// names the step that is running, for a report that has nothing else to say.
int run_launch_sequence(const LaunchCollaborators& collaborators, const char** step = nullptr);

// The pass with every failure reported to `report_to`; answers the exit status.
int run_and_report(const LaunchCollaborators& collaborators, std::FILE* report_to);

// The program's run with the real collaborators, launch.ini as read at the
// start when given; ends the process.
[[noreturn]] void run(const IniFile* launch_ini = nullptr);

// The error report for a failure that ends the program, without line feed.
std::string error_report(const std::exception& failure);

}  // namespace trelk
