/*
 * Runs the command-line port report, from reading the options to choosing the exit status.
 * ports_tool branches off for the udev rules, or else loads the device library, checks the folder,
 * builds one report and prints it as text or JSON. With a watch, a listing taken before that first
 * report drives a loop that builds further reports whenever the ports change. Reports go to out,
 * while errors, warnings and the watch notice go to err, so out can be piped. A report that fails
 * ends the run with status 2 if it is the first, and is told and skipped during a watch.
 */
#include "tools/port_report.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "launcher/launch_config.hpp"
#include "tools/report_json.hpp"
#include "tools/report_model.hpp"
#include "tools/report_text.hpp"
#include "tools/report_watch.hpp"
#include "tools/udev_rules.hpp"

namespace trelk {
namespace {

// About eleven days: longer than any watch a user sits through.
constexpr std::chrono::milliseconds kMaxWatch{std::int64_t{1000000} * 1000};

// Filled by read_options. watch_seconds stays empty for a plain --watch, which sets no end to the
// watch.
struct Options {
    bool as_json = false;
    bool watch = false;
    bool udev_rules = false;
    std::optional<double> watch_seconds;
    std::string watch_text;  // the seconds as given
};

// The options, or the exit status of a run that ends with them (--help,
// --version, a usage error told on err).
std::optional<int> read_options(const std::vector<std::string>& args, Options& options, std::ostream& out,
                                std::ostream& err) {
    // Arguments are taken from left to right and the first that ends the run wins: --help before
    // an unknown argument gives 0, the unknown one first gives 2. A plain --watch after --watch=30
    // leaves the 30 seconds in place.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out << ports_usage();
            return 0;
        }
        if (arg == "--version") {
            out << "trelk-ports " << TRELK_VERSION << "\n";
            return 0;
        }
        if (arg == "--json") {
            options.as_json = true;
            continue;
        }
        if (arg == "--udev-rules") {
            options.udev_rules = true;
            continue;
        }
        if (arg == "--watch") {
            options.watch = true;
            continue;
        }
        // rfind from position 0 is a prefix test; the 8 below is the length of the prefix.
        if (arg.rfind("--watch=", 0) == 0) {
            const std::string value = arg.substr(8);
            // The grammar of device_timeout: "0x10" or "1e3" is no count of
            // seconds that a user would read as such.
            const auto time = parse_device_timeout(value);
            if (!time) {
                err << "trelk-ports: --watch wants decimal seconds above 0 (such as 30 or 2.5), not "
                    << printable(value) << "\n";
                return 2;
            }
            // The limit is 1000000000 ms, so the message names 1000000 s. A time equal to the
            // limit is accepted.
            if (*time > kMaxWatch) {
                err << "trelk-ports: --watch takes at most " << kMaxWatch.count() / 1000 << " s, not "
                    << value << "\n";
                return 2;
            }
            options.watch = true;
            // The count is in milliseconds: 2.5 was parsed to 2500 and becomes 2.5 again here.
            options.watch_seconds = static_cast<double>(time->count()) / 1000;
            options.watch_text = value;
            continue;
        }
        err << "trelk-ports: unknown argument " << arg << "\n" << ports_usage();
        return 2;
    }
    return std::nullopt;
}

// Reached before launch.ini is looked for, so the ports are listed in whatever folder the tool is
// run. The 2 written into the JSON must stay equal to the 2 returned.
int report_without_library(SerialPorts& ports, std::ostream& out, const std::string& error, bool as_json) {
    const ListingReport report = build_listing_report(ports, error);
    if (as_json)
        out << json_report(report, 2);
    else
        write_text(out, report);
    return 2;
}

bool in_lab_folder(std::ostream& err) {
    std::error_code ec;
    // The error_code form answers false instead of throwing, so a launch.ini that cannot be
    // examined is told like one that is not there.
    if (std::filesystem::is_regular_file("launch.ini", ec)) return true;
    err << "trelk-ports: no launch.ini in " << path_to_utf8(std::filesystem::current_path(ec))
        << "; run trelk-ports in the lab folder\n";
    return false;
}

// The report, or nothing when launch.ini cannot be read, told on err.
std::optional<Report> report_now(SerialPorts& ports, std::ostream& err) {
    try {
        return build_report(ports);
    } catch (const std::exception& e) {
        // A cast of the pointer gives null for other exception types, so the prefix appears just
        // for a ConfigFailure.
        err << "trelk-ports: " << (dynamic_cast<const ConfigFailure*>(&e) ? "Configuration error: " : "")
            << printable_lines(e.what()) << "\n";
        return std::nullopt;
    }
}

// Once, so that a watch that prints nothing until a port moves does not look hung.
void say_watching(const Options& options, std::ostream& err) {
    // Goes to err so that out holds nothing but reports, which a program reading the JSON depends
    // on.
    err << "trelk-ports: watching the serial ports about once a second; what changes when one appears or "
           "goes follows the report";
    if (options.watch_seconds)
        err << " for " << options.watch_text << " s. Press Ctrl-C to stop sooner.\n";
    else
        err << ". Press Ctrl-C to stop.\n";
    err << std::flush;
}

// After the first report: a new one whenever the listing changed, in JSON
// whole, in text only what changed. Answers the last report's status.
int watch_ports(SerialPorts& ports, ListingWatch& listing, const Report& first, const Options& options,
                std::ostream& out, std::ostream& err, const std::function<bool()>& wait_for_next) {
    std::optional<WatchClock> clock;
    // The clock is made just when no wait function was given. The loop condition makes the same
    // choice, so an empty clock is not used.
    if (!wait_for_next) clock.emplace(options.watch_seconds);
    int status = status_of(first);
    ReportText shown = render_text(first);
    // A report that could not be written ends the watch: its reader has gone.
    while (out && (wait_for_next ? wait_for_next() : clock->wait())) {
        if (!listing.changed()) continue;
        const std::optional<Report> next = report_now(ports, err);
        // report_now has told the error. status and shown still belong to the last report that
        // succeeded, so the next changes are measured from what the user last saw.
        if (!next) continue;
        status = status_of(*next);
        if (options.as_json) {
            // Flushed so that a reader on a pipe gets the document now, and so that a failed write
            // shows in out before the next wait.
            out << json_report(*next, status) << std::flush;
            continue;
        }
        const ReportText text = render_text(*next);
        write_changes(out, shown, text, clock_text());
        // Moves the base of comparison on: for reports A, B and C the user reads A whole, then A
        // to B, then B to C.
        shown = text;
    }
    return status;
}

// Needs no device library and opens no port: only launch.ini, the config
// files and launch_devices.ini are read.
int print_udev_rules(std::ostream& out, std::ostream& err) {
    if (!in_lab_folder(err)) return 2;
    setup_log();
    try {
        std::vector<std::string> warnings;
        // The rules are built whole before out receives them, so a failure leaves no half set of
        // rules there. Warnings do not change the status 0.
        out << udev_rules_text(lab_udev_device_types(), &warnings) << std::flush;
        for (const auto& warning : warnings) err << "trelk-ports: warning: " << warning << "\n";
    } catch (const std::exception& e) {
        err << "trelk-ports: " << (dynamic_cast<const ConfigFailure*>(&e) ? "Configuration error: " : "")
            << printable_lines(e.what()) << "\n";
        return 2;
    }
    return 0;
}

}  // namespace

// Printed on out for --help and on err after an unknown argument. The statuses told here must
// agree with status_of and with the returns of 2 in this code.
std::string ports_usage() {
    return "Usage: trelk-ports [--json] [--watch[=SECONDS]]\n"
           "       trelk-ports --udev-rules\n"
           "Run in a lab folder: lists every serial port the system lists, with its stable name, then, for\n"
           "each device of launch.ini, its role, what the launcher makes of each port, what the launch\n"
           "script has for it and whether that port is there and accepted, and whether the existing\n"
           "launch script would be kept. Writes no file and opens no window; the launcher's log goes to\n"
           "standard error.\n"
           "\n"
           "  --json             the same as one JSON document\n"
           "  --watch[=SECONDS]  then look at the ports about once a second and, whenever one appears\n"
           "                     or goes, tell what changed; until Ctrl-C, or for SECONDS\n"
           "  --udev-rules       instead, print udev rules for the USB ids of the lab's device types:\n"
           "                     the group dialout may open the ports, ModemManager leaves them\n"
           "                     alone, and each USB serial of launch_devices.ini gets a link\n"
           "                     /dev/trelk/TYPE-SERIAL; put them in /etc/udev/rules.d/70-trelk.rules\n"
           "                     and run: sudo udevadm control --reload-rules &&\n"
           "                     sudo udevadm trigger --subsystem-match=tty\n"
           "  --help             this text\n"
           "  --version          the version\n"
           "\n"
           "Exit status: 0 the script would be kept, or written again without asking; 1 the launcher\n"
           "would ask for the ports, or write nothing; 2 a usage or configuration error, or no device\n"
           "library.\n";
}

int ports_tool(const std::vector<std::string>& args, SerialPorts& ports, std::ostream& out, std::ostream& err,
               const std::function<void()>& load_library, const std::function<bool()>& wait_for_next) {
    Options options;
    // Tests whether there is a status, not its value: the 0 of --help ends the run as well.
    if (const auto status = read_options(args, options, out, err)) return *status;
    // Handled before load_library, since the rules need no library. The clash is checked after the
    // options are read, so their order does not matter.
    if (options.udev_rules) {
        if (options.as_json || options.watch) {
            err << "trelk-ports: --udev-rules goes alone\n";
            return 2;
        }
        return print_udev_rules(out, err);
    }
    try {
        load_library();
    } catch (const std::exception& e) {
        err << "trelk-ports: Cannot load the device library: " << printable_lines(e.what()) << "\n";
        return report_without_library(ports, out, e.what(), options.as_json);
    }
    // Comes after the library step, so a library that does not load is told first, even outside a
    // lab folder.
    if (!in_lab_folder(err)) return 2;
    setup_log();
    // The listing as it was before the first report is what the watch compares with.
    std::optional<ListingWatch> listing;
    // Taken before the search, because a search takes time: a port plugged in meanwhile counts as
    // a change at the first look.
    if (options.watch) listing.emplace(ports);
    const std::optional<Report> report = report_now(ports, err);
    if (!report) return 2;
    if (options.as_json)
        out << json_report(*report, status_of(*report)) << std::flush;
    else
        write_text(out, *report);
    // A first report that could not be written leaves no reader to watch for, so its status is
    // answered at once.
    if (!options.watch || !out) return status_of(*report);
    say_watching(options, err);
    return watch_ports(ports, *listing, *report, options, out, err, wait_for_next);
}

}  // namespace trelk
