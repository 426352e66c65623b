#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "launcher/device_memory.hpp"
#include "launcher/launch_config.hpp"
#include "launcher/verdict.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/window_api.hpp"

namespace trelk {

// The exit statuses of trelk-launcher: the script kept or written, an error,
// the setup cancelled (the window closed without the button, or an answer of
// the wrong length).
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitCancelled = 2;

// `warnings`: faults the user should see before choosing (a launch.ini
// without devices). `script_refusal`: why the script cannot be written,
// empty when it can; the window then tells the user so and takes no choice.
// `observer` hears the window's searches.
using ShowWindowFn =
    std::function<WindowAnswer(std::int64_t num_devices, const std::vector<std::string>& device_types,
                               const std::vector<std::string>& warnings, const DeviceHints& hints,
                               const std::string& script_refusal, PortSearchObserver* observer)>;

// What the sequence asks of the world; the program wires the real ones.
// set_call_deadline, when set, hears launch.ini's device_timeout before the
// first search. launch_ini, when set, is launch.ini as read already, at the
// start.
struct LaunchCollaborators {
    FindDevicesFn find_devices;
    ShowWindowFn show_window;
    std::function<void(std::chrono::milliseconds)> set_call_deadline;
    const IniFile* launch_ini = nullptr;
};

// The whole pass; answers the exit status. Failures it does not handle
// (configuration, writing) are thrown to the caller; running out of memory
// as OutOfMemoryWhile, which names the step.
int run_launch_sequence(const LaunchCollaborators& collaborators);

// Out of memory in one step of the pass.
class OutOfMemoryWhile : public std::bad_alloc {
public:
    explicit OutOfMemoryWhile(const char* step) : step_(step) {}
    const char* what() const noexcept override { return step_; }

private:
    const char* step_;
};

// The pass with every failure reported to `report_to`; answers the exit status.
int run_and_report(const LaunchCollaborators& collaborators, std::FILE* report_to);

// The program's run with the real collaborators, launch.ini as read at the
// start when given; ends the process.
[[noreturn]] void run(const IniFile* launch_ini = nullptr);

// The error report for a failure that ends the program, without line feed.
std::string error_report(const std::exception& failure);

}  // namespace trelk
