/*
 * Gathers the facts of the report from launch.ini, the remembered devices, the port searches and
 * the launch script, and words what they mean. build_report searches once per device type while a
 * DeviceWatch records what happened to the ports, merges these records into the port list, and has
 * the script judged on the stored results without searching again. The functions after it derive
 * codes and sentences from a finished report and change nothing in it. Devices are tied to script
 * URLs and remembered choices by position, ports by their device name.
 */
#include "tools/report_model.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "launcher/command_file.hpp"
#include "launcher/launch_config.hpp"
#include "launcher/verdict.hpp"
#include "main_window/search/search_reasons.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

ListedPort listed_port(SerialPorts& ports, const PortRecord& record) {
    // The port starts as untested; list_ports fills in the open test later from the searches.
    ListedPort port{record, {}, false, std::nullopt};
    port.by_id = ports.by_id_names(record);
    return port;
}

// The listing on its own, as a search would list it, opening nothing.
std::vector<ListedPort> plain_listing(SerialPorts& ports, std::optional<std::string>& error) {
    std::vector<ListedPort> out;
    try {
        // A failure part way leaves the ports added so far in out, with error telling why the list
        // may be short.
        for (const auto& record : sorted_listing(ports)) out.push_back(listed_port(ports, record));
    } catch (const std::exception& e) {
        error = e.what();
    }
    return out;
}

// The device name a URL of the script stands for, if it names a port.
std::optional<std::string> port_of_url(const std::string& url) {
    static const std::string linux_prefix = "com://";
    static const std::string windows_prefix = "com:\\\\.\\";
    if (url.rfind(windows_prefix, 0) == 0) return url.substr(windows_prefix.size());
    if (url.rfind(linux_prefix, 0) == 0) return url.substr(linux_prefix.size());
    return std::nullopt;
}

// The launcher's own verdict on the script, from the searches already made
// (once per type): the lines it logs are kept in the report too, and still
// reach the log as usual.
ScriptReport script_report(const LaunchInfo& info, const DeviceMemory& memory,
                           const std::vector<DeviceReport>& devices) {
    ScriptReport script;
    script.file = get_command_file_name();
    script.launch_ini_fault = info.read_fault;
    const std::optional<std::string> bytes = read_command_file(script.file);
    // Stands in for a search while the script is judged: it hands back what the type's search
    // found, or throws again the exception that search ended with. The first device of the type is
    // enough, since later ones hold a copy of its results.
    const FindDevicesFn replay = [&](const std::string& type) {
        for (const auto& device : devices) {
            if (device.type != type) continue;
            if (device.error) std::rethrow_exception(device.error);
            return device.found_devices;
        }
        throw RuntimeFailure("no search was made for " + type);
    };
    ScriptVerdict verdict;
    {
        // The block ends the sink's life right after the judgement, before script is filled in
        // further.
        const LogSink sink([&](LogLevel, std::string_view message) { script.log.emplace_back(message); });
        verdict = judge_script({info, script.file, bytes, memory, replay});
    }
    script.action = verdict.action;
    script.kept = verdict.action == ScriptVerdict::Action::Keep;
    // Left empty for a script that does not fit, whose URLs cannot be matched to positions.
    if (verdict.fits) script.urls = verdict.urls;
    script.rewrite_urls = verdict.rewrite_urls;
    std::error_code ec;
    using Why = ScriptVerdict::Why;
    switch (verdict.why) {
        case Why::NoScript:
        case Why::DoesNotFit:
            // The two cases share a branch, and the disk decides the sentence. The error_code form
            // does not throw; a file whose existence cannot be determined is told as not there.
            script.reason = !std::filesystem::exists(script.file, ec)
                                ? "there is no " + script.file
                                : "its command line does not fit the template of launch.ini";
            break;
        case Why::Device: {
            // failed and faults run side by side by position: with failed {false, true} the
            // distance is 1, so the fault is that of the second device.
            const auto first = std::find(verdict.check.failed.begin(), verdict.check.failed.end(), true);
            const PositionFault fault =
                verdict.check.faults[static_cast<std::size_t>(first - verdict.check.failed.begin())];
            // Told by what the device is, or by the other position: the
            // ports are there and accepted.
            if (fault == PositionFault::NotTheOneGiven || fault == PositionFault::TwoRoles)
                script.reason = verdict.reason;
            // else build_report tells which URL is not found, once it has the listing
            break;
        }
        default: script.reason = verdict.reason;
    }
    // Asked just for a script that would not be kept, since a kept one is not written.
    if (!script.kept) script.refusal = write_refusal(script.file).value_or("");
    return script;
}

DeviceReport search_device(SerialPorts& ports, const LaunchInfo& info, std::int64_t i) {
    DeviceReport device;
    // Counted from 1 for people, while i and the lists of launch.ini start at 0. Those lists may
    // be shorter than the number of devices, hence the bounds tests below.
    device.position = i + 1;
    const auto at = static_cast<size_t>(i);
    if (at < info.device_args.size()) device.role = info.device_args[at];
    // An empty type is no type.
    if (at >= info.device_types.size() || info.device_types[at].empty()) return device;
    device.type = info.device_types[at];
    device.reasons.asked_by(type_keys(info.device_types, *device.type));
    // One search feeds both records, so what the ports did and why nothing was found come from the
    // same run.
    PairedObservers both(device.watch, device.reasons);
    try {
        device.found_devices = find_volmi_devices(*device.type, ports, &both);
        for (const auto& found : device.found_devices) device.found.push_back(found.uri);
    } catch (const std::exception& e) {
        // The text is for the report, the exception itself for the replay in script_report. What
        // the watch recorded before the failure stays in device.
        device.failure = e.what();
        device.error = std::current_exception();
    } catch (...) {
        // An empty text still marks a failure, because failure is then set; there is just no
        // message to give.
        device.failure = "";
        device.error = std::current_exception();
    }
    return device;
}

// A search that got through saw the whole listing; what each port's open
// test gave is gathered from every search.
void list_ports(SerialPorts& ports, Report& report) {
    const auto whole = std::find_if(report.devices.begin(), report.devices.end(),
                                    [](const DeviceReport& device) { return device.complete(); });
    if (whole != report.devices.end()) {
        for (const auto& seen : whole->watch.ports) report.ports.push_back(listed_port(ports, seen.record));
    } else {
        // Fills listing_error if this fresh listing fails; when a search supplied the ports, it
        // stays unset.
        report.ports = plain_listing(ports, report.listing_error);
    }
    for (auto& port : report.ports)
        for (const auto& device : report.devices)
            for (const auto& seen : device.watch.ports) {
                if (seen.record.device != port.record.device || !seen.open_tested) continue;
                port.open_tested = true;
                // The first error in device order is kept, and one failed test is enough: if
                // device 1's search opened the port and device 2's could not, the port counts as
                // tested and not opening.
                if (seen.open_error && !port.open_error) port.open_error = seen.open_error;
            }
}

std::string library_file_text() {
    try {
        // This serves the report of a failed load, so an error here gives an empty text and does
        // not stop that report.
        return path_to_utf8(data_directory() / volmibase_library_file(system_name(), pointer_width()));
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

void DeviceWatch::ids_read(const std::string& config_name, UsbId v, UsbId p) {
    // Until this call the ids count as not read, which configured_ids_text tells apart from ids
    // that were read and are missing.
    ids_known = true;
    config_missing = config_file_missing(config_name);
    vid = v;
    pid = p;
}

void DeviceWatch::stage(const PortRecord& port, PortStage stage) {
    // The flags are set when a stage is reported, not when it succeeds. A port with verified set
    // and no outcome shows verdict where a search broke off.
    SeenPort& seen = find(port);
    if (stage == PortStage::OpenTest) seen.open_tested = true;
    if (stage == PortStage::Verification) seen.verified = true;
}

void DeviceWatch::verified(const PortRecord& port, const OpeningFacts& facts) { find(port).facts = facts; }

void DeviceWatch::outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                          const std::string& detail) {
    SeenPort& seen = find(port);
    // A refusal is kept as open_error and leaves outcome as it was; verdict looks at open_error
    // first and so reports it.
    if (outcome == PortOutcome::Refused) {
        seen.open_error = detail;
        return;
    }
    seen.outcome = outcome;
    seen.uri = uri;
    seen.detail = detail;
}

// Finds the record by device name or adds a blank one, so whichever call comes first creates it
// and ports keeps the order of first sight. The reference holds until a new port grows the vector,
// so callers use it at once and do not store it.
SeenPort& DeviceWatch::find(const PortRecord& port) {
    for (auto& seen : ports)
        if (seen.record.device == port.device) return seen;
    ports.push_back(SeenPort{port, false, std::nullopt, false, std::nullopt, "", "", std::nullopt});
    return ports.back();
}

Report build_report(SerialPorts& ports) {
    Report report;
    const LaunchInfo info = get_launch_info_from_config();
    if (const auto launch_ini = read_launch_ini())
        for (const auto& key : near_keys(*launch_ini)) report.near_keys.push_back(fact_text(key));
    const DeviceMemory memory = read_device_memory();
    for (std::int64_t i = 0; i < info.num_devices; ++i) {
        // A type is searched once, as the launcher does: a later device of
        // the same type is told what that search found.
        const auto at = static_cast<size_t>(i);
        // For the types A, B, A the third device copies the first one's search. A device without a
        // type matches none here and goes to search_device, which returns early for it.
        const auto earlier =
            std::find_if(report.devices.begin(), report.devices.end(), [&](const DeviceReport& d) {
                return at < info.device_types.size() && d.type == info.device_types[at];
            });
        if (earlier == report.devices.end()) {
            report.devices.push_back(search_device(ports, info, i));
        } else {
            // The copy brings found devices, failure and port records along. Position, role and
            // choice belong to one device: without the reset, the earlier device's choice would
            // stay on a device that has none.
            DeviceReport same = *earlier;
            same.position = i + 1;
            same.role = at < info.device_args.size() ? info.device_args[at] : "";
            same.chosen.reset();
            report.devices.push_back(std::move(same));
        }
        const auto chosen = memory.devices.find(static_cast<std::size_t>(i));
        // memory.devices is keyed from 0, unlike position. A choice remembered under another type
        // is passed over.
        if (chosen != memory.devices.end() && report.devices.back().type == chosen->second.type)
            report.devices.back().chosen = chosen->second;
    }
    // The order matters: the script is judged on the finished searches, and unfound_url_reason
    // looks URLs up in report.ports, so the listing must be in place before an empty reason is
    // filled in.
    list_ports(ports, report);
    report.script = script_report(info, memory, report.devices);
    if (report.script.reason.empty()) report.script.reason = unfound_url_reason(report);
    return report;
}

// Keep and Rewrite both give 0, as neither puts a question to the user.
int status_of(const Report& report) { return report.script.action == ScriptVerdict::Action::Ask ? 1 : 0; }

ListingReport build_listing_report(SerialPorts& ports, const std::string& library_error) {
    ListingReport report;
    report.ports = plain_listing(ports, report.listing_error);
    report.library_file = library_file_text();
    report.library_error = library_error;
    return report;
}

std::string stable_name(const ListedPort& port) {
    // By-id names go before the serial number and are joined with commas if there are several. An
    // empty answer means that neither is known.
    if (!port.by_id.empty()) {
        std::string out;
        for (const auto& name : port.by_id) out += (out.empty() ? "" : ", ") + name;
        return out;
    }
    if (port.record.serial_number) return "serial number " + *port.record.serial_number;
    return "";
}

std::string ids_text(const PortRecord& port) {
    // Tested first, so that ids missing because they could not be read are not told as a port
    // without USB ids.
    if (port.ids_unreadable) return "USB ids cannot be read";
    if (!port.vid && !port.pid) return "no USB ids";
    return usb_ids_text(port.vid, port.pid);
}

std::string configured_ids_text(const DeviceWatch& watch) {
    if (!watch.ids_known || watch.config_missing) return "not read";
    return usb_ids_text(watch.vid, watch.pid);
}

Verdict verdict(const SeenPort& port, const DeviceWatch& watch) {
    // Goes before the outcome, so a port that would not open is told as such whatever else was
    // recorded.
    if (port.open_error) return {"cannot_be_opened", "cannot be opened: " + *port.open_error};
    if (port.outcome) switch (*port.outcome) {
            case PortOutcome::Refused: break;
            case PortOutcome::IdsDiffer:
                // Without a config file there are no ids to set against the port's, so the
                // recorded detail is told instead.
                if (watch.config_missing) return {"ids_differ", "ids not compared: " + port.detail};
                return {"ids_differ", "ids differ: the port has " + ids_text(port.record) +
                                          ", the config file asks for " + configured_ids_text(watch)};
            case PortOutcome::Rejected: return {"rejected", "rejected: " + port_reason(port)};
            case PortOutcome::Accepted: return {"accepted", "accepted as " + port.uri};
            case PortOutcome::AcceptedWithWarning:
                return {"accepted_with_warning", "accepted as " + port.uri + ", but " + port_reason(port)};
        }
    // No outcome was recorded, so the search ended early. If it failed while verifying port B, B
    // gets this verdict, and a port C listed but not yet reached gets the next one.
    if (port.verified) return {"search_failed_here", "the search failed while verifying this port"};
    return {"not_examined", "not examined: the search ended before"};
}

std::string port_reason(const SeenPort& port) {
    // The other outcomes have their own wording in verdict. Default facts stand in when none were
    // recorded, so the detail still gets explained.
    if (port.outcome != PortOutcome::Rejected && port.outcome != PortOutcome::AcceptedWithWarning) return "";
    return opening_reason(port.facts.value_or(OpeningFacts{}), port.detail);
}

ScriptEntry script_entry(const Report& report, const DeviceReport& device) {
    // Device 1 has urls[0]. The bounds test also covers a script that does not fit, whose list is
    // empty.
    const size_t at = static_cast<size_t>(device.position - 1);
    if (at >= report.script.urls.size())
        return {std::nullopt, "no_url", "the script names no URL for it", ""};
    const std::string& url = report.script.urls[at];
    // These two name no port, so they are sorted out before the lookup, which takes a URL without
    // a port name as absent.
    if (url == kVirtualUrl) return {url, "virtual", "the script has virtual: no port is needed", ""};
    if (url == kNoneUrl) return {url, "none", "the script has none: the device is left out", ""};
    const std::string has = "the script has " + url;
    // What the search found decides first. After that the listing tells a port that is missing
    // from one that is there but was not accepted.
    if (std::find(device.found.begin(), device.found.end(), url) != device.found.end())
        return {url, "accepted", has + ": that port is there and accepted", ""};
    const auto name = port_of_url(url);
    const bool there = name && std::any_of(report.ports.begin(), report.ports.end(),
                                           [&](const ListedPort& p) { return p.record.device == *name; });
    if (!there) return {url, "absent", has + ": that port is not there", ""};
    // This wording stays when the device's own search has no record of the port, as can happen
    // when the listing came from another device's search.
    std::string why = "not accepted";
    for (const auto& seen : device.watch.ports)
        if (seen.record.device == *name) why = verdict(seen, device.watch).text;
    return {url, "not_accepted", has + ": that port is there but " + why, why};
}

std::string unfound_url_reason(const Report& report) {
    for (const auto& device : report.devices) {
        // The first device in order with such a URL is told and later ones are left out. The
        // general sentence at the end answers when no device's URL is absent or not accepted.
        const ScriptEntry entry = script_entry(report, device);
        const std::string start =
            "device " + std::to_string(device.position) + "'s URL " + entry.url.value_or("");
        if (entry.state == "absent") return start + " names a port that is not there";
        if (entry.state == "not_accepted") return start + " names a port that is there but " + entry.why;
    }
    return "a device URL in it is not among the ports found for its device";
}

std::vector<std::string> device_reasons(const DeviceReport& device) {
    if (!device.type || !device.found.empty()) return {};
    const std::vector<std::string> notes = device.reasons.notes();
    std::vector<std::string> out;
    // Lines equal to the failure or to a note are dropped, because those are reported on their own
    // and would be told twice.
    for (auto& line : device.reasons.lines(device.failure))
        if ((!device.failure || line != *device.failure) &&
            std::find(notes.begin(), notes.end(), line) == notes.end())
            out.push_back(line);
    return out;
}

std::vector<std::string> device_notes(const DeviceReport& device) {
    return device.type ? device.reasons.notes() : std::vector<std::string>{};
}

namespace {

std::string device_name_of(const DeviceReport& device) {
    return "device " + std::to_string(device.position) +
           (device.role.empty() ? "" : " (" + device.role + ")");
}

// More than one answer means that the identity does not single out one device.
std::vector<std::string> uris_with(const DeviceReport& device, const std::string& identity) {
    std::vector<std::string> uris;
    for (const auto& found : device.found_devices)
        if (device_identity(found) == identity) uris.push_back(found.uri);
    return uris;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // One, two and three items give "a", "a and b" and "a, b and c".
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

}  // namespace

Whereabouts whereabouts(const Report& report, const DeviceReport& device) {
    Whereabouts w;
    if (!device.chosen) {
        w.code = "none";
        w.text = "launch_devices.ini remembers no device for it";
        return w;
    }
    w.chosen_url = device.chosen->url;
    w.identity = device_identity(device.chosen->device);
    // The device is followed by its identity and not by its URL, so without one the trail ends
    // here.
    if (w.identity.empty()) {
        w.code = "no_identity";
        w.text = "chosen on " + w.chosen_url +
                 " without a serial number or USB serial: where it is now cannot be told";
        return w;
    }
    const std::string chosen = "chosen with " + w.identity + " on " + w.chosen_url;
    // Looks among what the search for this device's type found. A search that failed leaves that
    // list empty, so the device is then told as not found.
    const std::vector<std::string> uris = uris_with(device, w.identity);
    if (uris.empty()) {
        w.code = "gone";
        w.text = chosen + "; not found now";
        return w;
    }
    // Picking one of several would be a guess, so now stays unset.
    if (uris.size() > 1) {
        w.code = "not_told_apart";
        w.text = chosen + "; now " + std::to_string(uris.size()) + " devices report it, on " + joined(uris) +
                 ": which one is it cannot be told";
        return w;
    }
    w.now = uris.front();
    if (*w.now == w.chosen_url) {
        w.code = "there";
        w.text = chosen + "; still there";
        return w;
    }
    w.code = "moved";
    w.text = chosen + "; now on " + *w.now + ": it moved";
    // Example: device 1 was chosen on A and is now on B, where device 2 was chosen. If device 2's
    // identity is now found just on A, the two swapped; otherwise device 1 is told as moved to
    // device 2's port.
    for (const auto& other : report.devices) {
        if (&other == &device || !other.chosen || other.chosen->url != *w.now) continue;
        const std::string other_identity = device_identity(other.chosen->device);
        // Sought in this device's own results, so a swap is recognised when the same type's search
        // found both. An empty identity is not sought, as it would match other devices without
        // one.
        const std::vector<std::string> other_uris =
            other_identity.empty() ? std::vector<std::string>{} : uris_with(other, other_identity);
        if (other_uris.size() == 1 && other_uris.front() == w.chosen_url) {
            w.code = "swapped";
            w.text = chosen + "; now on " + *w.now + ": it swapped ports with " + device_name_of(other) +
                     ", so each would be driven in the other's role";
        } else {
            w.text += " to the port " + device_name_of(other) + " was chosen on";
        }
        break;
    }
    return w;
}

std::string not_told_apart(const DeviceReport& device) {
    if (device.found_devices.size() < 2) return "";
    std::vector<std::string> alike;
    std::string identity;
    for (const auto& found : device.found_devices) {
        const std::string mine = device_identity(found);
        // The count includes the device itself, so 2 means one twin. Devices without an identity
        // count as alike.
        std::size_t same = 0;
        for (const auto& other : device.found_devices)
            if (device_identity(other) == mine) ++same;
        if (same < 2) continue;
        // alike, and not identity, tells whether a group has begun, since a group's identity can
        // be empty. Just the first group is named: for S1, S2, S1, S2 that is the first and third
        // device.
        if (alike.empty()) identity = mine;
        if (mine == identity) alike.push_back(found.uri);
    }
    if (alike.empty()) return "";
    const std::string what =
        identity.empty() ? "report no serial number and their ports no USB serial" : "all report " + identity;
    return "the devices of type " + *device.type + " on " + joined(alike) + " " + what +
           ": they cannot be told apart, and a swap of them is not seen; a serial number in the device, or "
           "a USB serial on the adapter, would tell them apart";
}

}  // namespace trelk
