#pragma once

// What trelk-ports tells: every serial port the system lists, what the
// launcher's own search made of each port for every device of launch.ini,
// and whether the existing launch script would be kept. Text and JSON are
// two ways of showing this one model.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "launcher/device_memory.hpp"
#include "launcher/verdict.hpp"
#include "main_window/search/port_search.hpp"
#include "main_window/search/search_reasons.hpp"
#include "main_window/search/serial_ports.hpp"

namespace trelk {

// One port as one device's search saw it. A search may look at a port's ids
// before or after its open test, and leaves unopened the ports it has no use for.
struct SeenPort {
    PortRecord record;
    bool open_tested = false;
    std::optional<std::string> open_error;
    bool verified = false;
    std::optional<PortOutcome> outcome;
    std::string uri;
    std::string detail;
    std::optional<OpeningFacts> facts;  // once verified
};

// Keeps what one device's search did with each port, in the order it looked.
class DeviceWatch : public PortSearchObserver {
public:
    bool ids_known = false;
    bool config_missing = false;  // then no id was read, and none compared
    UsbId vid, pid;
    std::vector<SeenPort> ports;

    void ids_read(const std::string& config_name, UsbId vid, UsbId pid) override;
    void stage(const PortRecord& port, PortStage stage) override;
    void verified(const PortRecord& port, const OpeningFacts& facts) override;
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override;

private:
    SeenPort& find(const PortRecord& port);
};

struct DeviceReport {
    std::int64_t position = 0;
    std::string role;  // device_arg_N
    std::optional<std::string> type;
    DeviceWatch watch;
    SearchReasons reasons;
    std::vector<std::string> found;
    std::vector<FoundDevice> found_devices;  // the same, with what each device is
    std::optional<RememberedDevice> chosen;  // from launch_devices.ini
    std::optional<std::string> failure;
    std::exception_ptr error;
    bool complete() const { return type && !failure; }
};

struct ScriptReport {
    std::string file;
    ScriptVerdict::Action action = ScriptVerdict::Action::Ask;
    bool kept = false;
    std::string reason;
    std::vector<std::string> urls;          // per device, when its command fits the template
    std::vector<std::string> rewrite_urls;  // what the launcher would write instead, without asking
    std::vector<std::string> log;           // what the launcher logs while it judges the script
    // launch.ini read only up to this line: the launcher writes nothing.
    std::optional<std::string> launch_ini_fault;
    // Why the launcher could not write the script it would not keep; empty
    // when it could, or when it keeps it.
    std::string refusal;
};

// A port of the listing, once, with what the searches did with it.
struct ListedPort {
    PortRecord record;
    std::vector<std::string> by_id;
    bool open_tested = false;
    std::optional<std::string> open_error;
};

struct Report {
    // Keys of launch.ini a typo or two from one of the launcher's, as the launcher logs them.
    std::vector<std::string> near_keys;
    std::vector<ListedPort> ports;
    std::optional<std::string> listing_error;
    std::vector<DeviceReport> devices;
    ScriptReport script;
};

// Searches once for every device type of launch.ini, observed, then judges the
// script against those answers, as the launcher would: no second search.
// The failures of reading launch.ini pass through.
Report build_report(SerialPorts& ports);

// 0 when the script would be kept or written again without asking, 1 when
// the launcher would ask.
int status_of(const Report& report);

// Without the device library no device can be checked, but the ports can
// still be listed, which is most of what tells a technician what is plugged in.
struct ListingReport {
    std::vector<ListedPort> ports;
    std::optional<std::string> listing_error;
    std::string library_file;  // where the library was looked for; empty when unknown
    std::string library_error;
};

// The listing alone, opening nothing.
ListingReport build_listing_report(SerialPorts& ports, const std::string& library_error);

// The name a technician finds the port by again after replugging; may be empty.
std::string stable_name(const ListedPort& port);

// "2fe3:0100", "no USB ids" or "USB ids cannot be read".
std::string ids_text(const PortRecord& port);

// The ids of the device's config file, or "not read".
std::string configured_ids_text(const DeviceWatch& watch);

// What a device's search made of one port, as a code and in plain words.
struct Verdict {
    std::string code;
    std::string text;
};
Verdict verdict(const SeenPort& port, const DeviceWatch& watch);

// Why the verified opening rejected the port, or what its firmware warning
// means; empty for any other verdict.
std::string port_reason(const SeenPort& port);

// What the script has for one device, and whether that port is there and accepted.
struct ScriptEntry {
    std::optional<std::string> url;
    std::string state;  // a code
    std::string text;
    std::string why;  // of a port that is there but not accepted: what became of it
};
ScriptEntry script_entry(const Report& report, const DeviceReport& device);

// Which URL of a script that fits the template is not found, and why: the
// first device whose URL names a port that is not there or is not accepted.
std::string unfound_url_reason(const Report& report);

// Why nothing was found for a device, beyond the failure it has already and its notes.
std::vector<std::string> device_reasons(const DeviceReport& device);

// The device a position was chosen with, and where it is now. code: "none"
// (launch_devices.ini remembers none), "no_identity" (chosen without one),
// "there" (still on the port it was chosen on), "moved", "swapped" (on the
// port another position was chosen on, that one on this one's), "gone" (not
// found now), "not_told_apart" (its identity is found on more ports than one).
struct Whereabouts {
    std::string code;
    std::string identity;  // it was chosen with; empty when none
    std::string chosen_url;
    std::optional<std::string> now;
    std::string text;
};
Whereabouts whereabouts(const Report& report, const DeviceReport& device);

// When devices found for this device's type cannot be told apart (the same
// identity, or none): which, and what would tell them apart. Empty otherwise.
std::string not_told_apart(const DeviceReport& device);

// What the device's config file means, found or not (a config file without
// USB ids, which is no error).
std::vector<std::string> device_notes(const DeviceReport& device);

}  // namespace trelk
