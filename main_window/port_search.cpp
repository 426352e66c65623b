/*
 * Finds the ports that hold a device of one type and returns their URIs in device-name order. A
 * search reads the USB ids from the type's config file, lists and sorts the ports, keeps those
 * that open, then those whose ids match, and last puts each through open_device_safe. An observer,
 * which may be null, is told of each step as it happens. Failures tied to one port drop that port;
 * others leave the search as exceptions.
 */
#include "main_window/port_search.hpp"

#include <algorithm>
#include <limits>

#include "common/failures.hpp"
#include "common/ini.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "safe_opener/safe_opener.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

// Comparing with literals keeps the locale out of it and needs no cast for a negative char, as
// isspace would.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A missing section, a missing key and text that is no number all give an absent id. The file
// itself is read by the caller, outside this try, so a failure there still ends the search.
UsbId read_id(const IniFile& config, const char* key) {
    try {
        if (!config.has_section("Global") || !config.has_option("Global", key)) return std::nullopt;
        return parse_usb_id(config.value("Global", key));
    } catch (const ConfigFailure&) {
        return std::nullopt;  // a bad '%' makes the id unreadable, not the search fail
    }
}

// Absent equals only absent, so a config without ids selects the ports that report none.
bool id_matches(const UsbId& configured, const UsbId& port) {
    if (!configured || !port) return !configured && !port;
    return *configured == *port;
}

void log_search_error(PortSearchObserver* observer, const std::string& line) {
    log_message(LogLevel::Error, line);
    if (observer) observer->error_logged(line);
}

// The ports that opened but were not among the matches, in the order tested.
void report_id_checks(PortSearchObserver& observer, const std::vector<PortRecord>& active,
                      const std::vector<PortRecord>& matching) {
    // The matches are a subsequence of the opened ports in the same order, so one forward cursor
    // is enough: with A, B, C opened and A, C matching, only B is reported.
    size_t next_match = 0;
    for (const auto& port : active) {
        observer.stage(port, PortStage::IdCheck);
        if (next_match < matching.size() && matching[next_match].device == port.device) {
            ++next_match;
            continue;
        }
        observer.outcome(port, "", PortOutcome::IdsDiffer,
                         port.ids_unreadable ? "its USB ids cannot be read" : "");
    }
}

}  // namespace

// Base 16 holds with or without the prefix: " 0x04_D8 " and "4d8" both give 1240.
UsbId parse_usb_id(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    bool after_prefix = false;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        after_prefix = true;
    }
    // A lone sign or a bare "0x" ends here.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    bool overflow = false;
    // Set after the prefix and after each digit, cleared by an underscore: "0x_1F" gives 31, while
    // "_1F", "1__F" and "1F_" are absent.
    bool underscore_allowed = after_prefix;
    bool any_digit = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            if (!underscore_allowed || i + 1 >= text.size()) return std::nullopt;
            underscore_allowed = false;
            continue;
        }
        int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        // Tested before multiplying, since signed overflow is undefined. The loop still runs on,
        // so a bad character later in an oversized id makes it absent.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 16) overflow = true;
        if (!overflow) value = value * 16 + d;
        underscore_allowed = true;
        any_digit = true;
    }
    if (!any_digit) return std::nullopt;
    // An id too large to hold is still an id, one that no port carries.
    if (overflow) return -1;
    return negative ? -value : value;
}

// On Windows COM12 becomes com:\\.\COM12, the device-namespace form that Win32 requires above
// COM9.
std::string device_uri(const std::string& device_name) {
    const std::string system = system_name();
    if (system == "windows") return "com:\\\\.\\" + device_name;
    if (system == "linux") return "com://" + device_name;
    throw RuntimeFailure("Unsupported system");
}

// An absent id is logged but still returned, and the search goes on with it.
std::pair<UsbId, UsbId> _get_vid_and_pid(const std::string& config_name, PortSearchObserver* observer) {
    const IniFile config = read_ini_file_strict(config_name);
    UsbId vid = read_id(config, "vid");
    UsbId pid = read_id(config, "pid");
    if (!vid || !pid)
        log_search_error(observer,
                         format_pattern("Failed to read 'vid' and 'pid' fields from %s", {config_name}));
    return {vid, pid};
}

std::vector<PortRecord> _get_active_serial_ports(SerialPorts& ports, PortSearchObserver* observer) {
    std::vector<PortRecord> listed = ports.list_ports();
    // Names compare as text, so COM10 comes before COM2.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const PortRecord& a, const PortRecord& b) { return a.device < b.device; });
    std::vector<PortRecord> active;
    for (auto& port : listed) {
        if (observer) observer->stage(port, PortStage::OpenTest);
        try {
            ports.open_and_close(port);
        } catch (const SerialPortFailure& e) {
            if (observer) observer->outcome(port, "", PortOutcome::Refused, e.what());
            continue;
        }
        // Moved only after the observer calls, which still need the record.
        active.push_back(std::move(port));
    }
    return active;
}

// The flag is tested first, so a port with unreadable ids cannot pass as one that has none.
std::vector<PortRecord> _filter_ports_by_vid_and_pid(const std::vector<PortRecord>& ports, UsbId vid,
                                                     UsbId pid) {
    std::vector<PortRecord> out;
    for (const auto& port : ports)
        if (!port.ids_unreadable && id_matches(vid, port.vid) && id_matches(pid, port.pid))
            out.push_back(port);
    return out;
}

std::vector<std::string> find_volmi_ports(const std::string& device_type, SerialPorts& ports,
                                          PortSearchObserver* observer) {
    const std::string config_name = device_type + "_config.ini";
    const auto [vid, pid] = _get_vid_and_pid(config_name, observer);
    if (observer) observer->ids_read(config_name, vid, pid);
    const auto active = _get_active_serial_ports(ports, observer);
    const auto matching = _filter_ports_by_vid_and_pid(active, vid, pid);
    if (observer) report_id_checks(*observer, active, matching);

    std::vector<std::string> found;
    for (const auto& port : matching) {
        if (observer) observer->stage(port, PortStage::Verification);
        // Outside the try below, so an unsupported system ends the search instead of rejecting the
        // port.
        const std::string uri = device_uri(port.device);
        VolmibaseDeviceHandle handle(uri);
        // The verified opening starts from a closed handle.
        if (handle._handle()) handle.close();
        std::string detail;
        PortOutcome outcome = PortOutcome::Accepted;
        try {
            // Returning without an exception is what accepts the port; text left in detail only
            // turns the outcome into a warning.
            open_device_safe(handle, config_name, observer ? &detail : nullptr);
            found.push_back(uri);
            if (!detail.empty()) outcome = PortOutcome::AcceptedWithWarning;
        } catch (const RuntimeFailure& e) {
            // A check's message was logged with the same text; a failure
            // without text was logged by nobody.
            outcome = PortOutcome::Rejected;
            detail = e.what();
            if (observer && !detail.empty()) observer->error_logged(detail);
            log_search_error(observer, format_pattern("Failed to open %s", {uri}));
        }
        // Reached after acceptance and rejection alike, so the handle is closed before the outcome
        // is told and the next port is tried.
        handle.close();
        if (observer) observer->outcome(port, uri, outcome, detail);
    }
    return found;
}

}  // namespace trelk
