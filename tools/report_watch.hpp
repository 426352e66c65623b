#pragma once

// trelk-ports --watch: a look at the listing about once a second, and a
// new report only when the listing changed.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "main_window/search/serial_ports.hpp"
#include "tools/report_text.hpp"

namespace trelk {

// Compares the listing as the system gives it (names, ids, serial numbers,
// products, by-id links), opening nothing.
class ListingWatch {
public:
    // Takes the listing as it is now.
    explicit ListingWatch(SerialPorts& ports);
    // Whether the listing differs from the last look, which this look replaces.
    bool changed();

private:
    std::string look();

    SerialPorts& ports_;
    std::string last_;
};

// What differs between two reports, told at the time given: ports gone
// ("- ") and new or changed ("+ "), and each device or script block that
// reads differently, whole. Nothing when nothing differs.
void write_changes(std::ostream& out, const ReportText& before, const ReportText& after,
                   const std::string& time);

// The local time of day, "14:07:09".
std::string clock_text();

// Waits about a second between two looks; false once Ctrl-C was pressed,
// the time given to --watch is over or nobody reads standard output any
// more. Ctrl-C ends only the watch while the clock lives.
class WatchClock {
public:
    explicit WatchClock(std::optional<double> seconds);
    ~WatchClock();
    WatchClock(const WatchClock&) = delete;
    WatchClock& operator=(const WatchClock&) = delete;
    bool wait();

private:
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    void (*old_)(int);
};

}  // namespace trelk
