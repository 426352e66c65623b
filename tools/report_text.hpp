#pragma once

// The report of trelk-ports as text for a technician.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/report_model.hpp"

namespace trelk {

// One port of the listing on one line; with_open_test adds what its open test gave.
std::string port_line(const ListedPort& port, bool with_open_test);

// The report as text, cut in the pieces --watch compares: one line per port,
// then one block per device and one for the script.
struct ReportText {
    std::vector<std::pair<std::string, std::string>> ports;     // device name, line
    std::vector<std::pair<std::string, std::string>> sections;  // key, block
};

ReportText render_text(const Report& report);

void write_text(std::ostream& out, const Report& report);
void write_text(std::ostream& out, const ListingReport& report);

}  // namespace trelk
