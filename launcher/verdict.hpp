#pragma once

// The one judgement of the launch script: whether it is kept, written again
// without asking, or the user is asked. The launcher acts on it; trelk-ports
// explains it. It reads no file and writes none: what it needs is handed in,
// the devices as a search to call; the lines it logs are the launcher's.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/device_memory.hpp"
#include "launcher/launch_config.hpp"
#include "main_window/search/port_search.hpp"

namespace trelk {

using FindDevicesFn = std::function<std::vector<FoundDevice>(const std::string& device_type)>;

// Why one position of the script does not pass.
enum class PositionFault {
    None,
    NoType,         // launch.ini gives it no device type
    SearchFailed,   // its type's search failed
    NoUrl,          // the script names fewer URLs than there are devices
    NotFound,       // its URL is none of the ports found for its type
    TwoRoles,       // an earlier position has its port
    NotTheOneGiven  // its port carries another device than launch_devices.ini gave it
};

// What the check learnt of each position, counted from 0.
struct DeviceCheck {
    bool passed = true;
    std::vector<bool> failed;
    std::vector<PositionFault> faults;
    // Per position, the line logged for its fault; empty where it passed or was not reached.
    std::vector<std::string> reasons;
    // The devices found for the position's type; none where no search was made or it failed.
    std::vector<std::optional<std::vector<FoundDevice>>> found;
    // The identity the position is bound to by launch_devices.ini; empty: not bound.
    std::vector<std::string> bound;
};

// Each URL of the record checked against the search of its position's
// type, and each position bound by `memory` checked to carry its device. It
// stops at the first position that fails unless every_position is set. Each
// type is searched once, its answer serving every position of the type.
DeviceCheck check_devices(const LaunchInfo& launch_info, const FindDevicesFn& find_devices,
                          const DeviceMemory& memory, bool every_position);

// What the script is judged from.
struct ScriptFacts {
    const LaunchInfo& info;                    // launch.ini's values (read_fault included)
    const std::string& command_file;           // the script's name
    const std::optional<std::string>& script;  // its bytes; none when there is none to read
    const DeviceMemory& memory;                // launch_devices.ini
    const FindDevicesFn& find_devices;         // the devices found for a type
};

struct ScriptVerdict {
    // Keep: the script as it is. Rewrite: written again with `urls`, without
    // asking. Ask: the user chooses in the window.
    enum class Action { Keep, Rewrite, Ask };
    // Why, as a whole.
    enum class Why {
        Fits,              // Keep: it fits, and every device is where it names it
        NoScript,          // Ask: there is no script to read
        DoesNotFit,        // Ask: its command line does not fit the template
        Device,            // Ask: a position fails (check.reasons says which and why)
        LaunchIniChanged,  // Rewrite: the launcher's own script, from an older launch.ini
        Moved,             // Rewrite: devices followed to their new ports
        HalfRead           // Ask: it would be written again, but launch.ini is read only in part
    };
    Action action = Action::Ask;
    Why why = Why::NoScript;
    std::string reason;  // the same, in words
    // The script's URLs, in device order, when its command fits the template.
    std::vector<std::string> urls;
    // Rewrite: the URLs to write.
    std::vector<std::string> rewrite_urls;
    bool fits = false;  // its command line fits the template
    DeviceCheck check;
    // Per position, the identity the window proposes a port by; empty: none.
    std::vector<std::string> bound_identities;
    // Keep: the digest launch_devices.ini is to keep: the script's, when it
    // is the launcher's own (written by it, or just as it would write it).
    std::optional<std::string> digest;
};

ScriptVerdict judge_script(const ScriptFacts& facts);

// The keys of [Commands] that are none of the launcher's but a typo or two
// from one (num_device for num_devices), in file order, as KeyNear facts.
std::vector<Fact> near_keys(const IniFile& launch_ini);

// "2 (--valve)": the position, counted from 0, as the user counts it, and
// its role when it has one.
std::string role_of(const LaunchInfo& launch_info, std::size_t position);

}  // namespace trelk
