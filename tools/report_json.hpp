#pragma once

// The report of trelk-ports as one JSON document on one line, for scripts.
// Text that is not UTF-8 (a device name, say) is read as Latin-1.

#include <string>

#include "tools/report_model.hpp"

namespace trelk {

// The document with its line feed; status is the run's exit status.
std::string json_report(const Report& report, int status);
std::string json_report(const ListingReport& report, int status);

}  // namespace trelk
