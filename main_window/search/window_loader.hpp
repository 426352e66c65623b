#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "main_window/window_api.hpp"

namespace trelk {

// The process's arguments, handed to the GUI toolkit when the window is made.
void set_program_arguments(int argc, char** argv);

class PortSearchObserver;

// Loads the window module from the data directory (only now, so a run that
// needs no window maps no GUI library) and answers the user's choice.
// RuntimeFailure when no window can be shown. Each warning is shown to the
// user in an error dialog over the window; so is a script_refusal, and the
// window then takes no choice. `observer`, when given, hears the window's
// searches.
WindowAnswer show_window(std::int64_t num_devices, const std::vector<std::string>& device_types,
                         const std::vector<std::string>& warnings = {}, const DeviceHints& hints = {},
                         const std::string& script_refusal = {}, PortSearchObserver* observer = nullptr);

// The window module's file in the data directory.
std::string window_module_name();

}  // namespace trelk
