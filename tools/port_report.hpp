#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "main_window/serial_ports.hpp"

namespace trelk {

// trelk-ports, run in a lab folder: every serial port the system lists, what
// the launcher's own search makes of each port for every device of
// launch.ini, and whether the existing launch script would be kept. args are
// the options (no program name); load_library loads the device library, as
// the launcher does at start. Writes no file. Answers the exit status: 0 the
// script would be kept, 1 the launcher would ask the user, 2 a usage or
// configuration error, told on err.
int ports_tool(const std::vector<std::string>& args, SerialPorts& ports, std::ostream& out, std::ostream& err,
               const std::function<void()>& load_library);

std::string ports_usage();

}  // namespace trelk
