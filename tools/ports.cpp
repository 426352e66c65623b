// Answers "why is my device not found" for the lab folder it is run in, with
// the launcher's own search and checks.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "launcher/launch_config.hpp"
#include "main_window/search/serial_ports.hpp"
#include "tools/port_report.hpp"
#include "volmibase/volmibase.hpp"

int main(int argc, char** argv) {
    // Piped into head, the report stops quietly where the reader left, and
    // the status is still the report's.
    trelk::keep_standard_streams();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The lab's own deadline for each call into the device library, so that a
    // device that hangs is named here as the launcher names it.
    const int status = trelk::ports_tool(args, trelk::system_serial_ports(), std::cout, std::cerr, [] {
        trelk::load_volmibase(trelk::device_timeout_of_launch_ini());
    });
    std::cout.flush();
    std::cerr.flush();
    // Not held up by a call into the library that never returned.
    trelk::exit_process(status);
}
