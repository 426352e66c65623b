#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "main_window/search/serial_ports.hpp"

namespace trelk {

// trelk-ports, run in a lab folder: every serial port the system lists, what
// the launcher's own search makes of each port for every device of
// launch.ini, and whether the existing launch script would be kept. args are
// the options (no program name); load_library loads the device library, as
// the launcher does at start. Writes no file. Answers the exit status: 0 the
// script would be kept, 1 the launcher would ask the user, 2 a usage or
// configuration error, told on err, or no device library (the ports are
// listed all the same). With --watch, wait_for_next stands between two
// looks at the listing (by default about a second, until Ctrl-C or the
// time given); it answers false to end the watch.
int ports_tool(const std::vector<std::string>& args, SerialPorts& ports, std::ostream& out, std::ostream& err,
               const std::function<void()>& load_library, const std::function<bool()>& wait_for_next = {});

std::string ports_usage();

}  // namespace trelk
