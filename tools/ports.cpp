// Answers "why is my device not found" for the lab folder it is run in, with
// the launcher's own search and checks.
#include <iostream>
#include <string>
#include <vector>

#include "main_window/serial_ports.hpp"
#include "tools/port_report.hpp"
#include "volmibase/volmibase.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return trelk::ports_tool(args, trelk::system_serial_ports(), std::cout, std::cerr,
                             [] { trelk::load_volmibase(); });
}
