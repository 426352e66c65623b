#include "main_window/search/port_search.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "safe_opener/safe_opener.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

UsbId read_id(const IniFile& config, const char* key) {
    try {
        if (!config.has_section("Global") || !config.has_option("Global", key)) return std::nullopt;
        return parse_usb_id(config.value("Global", key));
    } catch (const ConfigFailure&) {
        return std::nullopt;  // a bad '%' makes the id unreadable, not the search fail
    }
}

void log_search_error(PortSearchObserver* observer, const std::string& line) {
    log_message(LogLevel::Error, line);
    if (observer) observer->error_logged(line);
}

// The filter answers copies: this is the copy of that very listed port.
bool same_port(const PortRecord& copy, const PortRecord& listed) {
    return copy.device == listed.device && copy.native == listed.native && copy.vid == listed.vid &&
           copy.pid == listed.pid && copy.ids_unreadable == listed.ids_unreadable;
}

bool opens(SerialPorts& ports, const PortRecord& port, PortSearchObserver* observer) {
    if (observer) observer->stage(port, PortStage::OpenTest);
    try {
        ports.open_and_close(port);
    } catch (const SerialPortFailure& e) {
        if (observer) observer->outcome(port, "", PortOutcome::Refused, e.what());
        return false;
    }
    return true;
}

// A library that is not loaded, or lacks what every verification calls,
// fails each port alike: that ends the search instead of leaving out ports.
void check_library_usable() {
    VolmibaseLibrary& library = VolmibaseLibrary::instance();
    library.function<volmibase_libversion_fn>("volmibase_libversion");
    library.function<volmibase_close_device_fn>("volmibase_close_device");
}

struct Verdict {
    PortOutcome outcome = PortOutcome::Accepted;
    std::string detail;
    VerifiedDevice device;
};

// A failure that is about this one port leaves the port out; a broken config
// file fails every port alike and ends the search, as do a library that no
// longer answers and running out of memory (no Failure at all).
Verdict verify_port(const std::string& uri, const std::string& config_name, const IniFile& config,
                    PortSearchObserver* observer, OpeningFacts* facts) {
    Verdict verdict;
    const char* asked = "open";  // what the device library was last asked to do with the port
    try {
        VolmibaseDeviceHandle handle(uri);
        asked = "close";
        if (handle._handle()) handle.close();
        try {
            verdict.device = open_device_safe(handle, config_name, facts, &config);
            if (facts && !facts->warning.empty()) {
                verdict.outcome = PortOutcome::AcceptedWithWarning;
                verdict.detail = facts->warning;
            }
        } catch (const RuntimeFailure& e) {
            // A check's message was logged with the same text; a failure
            // without text was logged by nobody.
            verdict = {PortOutcome::Rejected, e.what(), {}};
            if (observer && !verdict.detail.empty()) observer->error_logged(verdict.detail);
        } catch (const ConfigFailure&) {
            throw;
        } catch (const LibraryNotAnswering&) {
            throw;
        } catch (const Failure& e) {
            // The library's refusals (a value, a function it has not got)
            // carry no check's message: their own text is the reason.
            verdict = {PortOutcome::Rejected, e.what(), {}};
            if (!verdict.detail.empty()) log_search_error(observer, verdict.detail);
        }
        handle.close();
    } catch (const ConfigFailure&) {
        throw;
    } catch (const LibraryNotAnswering&) {
        throw;
    } catch (const Failure& e) {
        std::string reason = e.what();
        if (reason.empty()) reason = library_cannot_text(asked, uri);
        log_search_error(observer, reason);
        verdict = {PortOutcome::Rejected, reason, {}};
    }
    if (verdict.outcome == PortOutcome::Rejected)
        log_search_error(observer, format_pattern("Failed to open %s", {uri}));
    return verdict;
}

}  // namespace

std::string library_cannot_text(const std::string& asked, const std::string& uri) {
    return "The device library cannot " + asked + " " + uri;
}

bool usb_id_matches(const UsbId& configured, const UsbId& listed) {
    if (!configured || !listed) return !configured && !listed;
    return *configured == *listed;
}

bool port_ids_match(const PortRecord& port, const UsbId& vid, const UsbId& pid) {
    return !port.ids_unreadable && usb_id_matches(vid, port.vid) && usb_id_matches(pid, port.pid);
}

std::vector<PortRecord> sorted_listing(SerialPorts& ports) {
    std::vector<PortRecord> listed = ports.list_ports();
    std::stable_sort(listed.begin(), listed.end(),
                     [](const PortRecord& a, const PortRecord& b) { return a.device < b.device; });
    return listed;
}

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
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    bool overflow = false;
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

std::string device_uri(const std::string& device_name) {
    const std::string system = system_name();
    if (system == "windows") return "com:\\\\.\\" + device_name;
    if (system == "linux") return "com://" + device_name;
    throw RuntimeFailure("Unsupported system");
}

std::pair<UsbId, UsbId> read_vid_and_pid(const std::string& config_name) {
    const IniFile config = read_ini_file_strict(config_name);
    return {read_id(config, "vid"), read_id(config, "pid")};
}

namespace {

std::pair<UsbId, UsbId> ids_of(const IniFile& config, const std::string& config_name,
                               PortSearchObserver* observer) {
    const UsbId vid = read_id(config, "vid");
    const UsbId pid = read_id(config, "pid");
    if ((!vid || !pid) && observer)
        observer->id_keys(config.has_option("Global", "vid"), config.has_option("Global", "pid"));
    if (!vid || !pid)
        log_search_error(observer,
                         format_pattern("Failed to read 'vid' and 'pid' fields from %s", {config_name}));
    return {vid, pid};
}

}  // namespace

std::pair<UsbId, UsbId> _get_vid_and_pid(const std::string& config_name, PortSearchObserver* observer) {
    return ids_of(read_ini_file_strict(config_name), config_name, observer);
}

bool config_file_missing(const std::string& config_name) {
    std::error_code ec;
    return !std::filesystem::exists(path_from_utf8(config_name), ec) && !ec;
}

std::vector<PortRecord> _filter_ports_by_vid_and_pid(const std::vector<PortRecord>& ports, UsbId vid,
                                                     UsbId pid) {
    std::vector<PortRecord> out;
    for (const auto& port : ports)
        if (port_ids_match(port, vid, pid)) out.push_back(port);
    return out;
}

std::string device_identity(std::uint32_t serial_number, const std::optional<std::string>& usb_serial) {
    if (serial_number != 0) return "serial number " + std::to_string(serial_number);
    if (usb_serial && !usb_serial->empty()) return "USB serial " + *usb_serial;
    return "";
}

void PairedObservers::ids_read(const std::string& config, UsbId vid, UsbId pid) {
    a_.ids_read(config, vid, pid);
    b_.ids_read(config, vid, pid);
}

void PairedObservers::id_keys(bool vid_written, bool pid_written) {
    a_.id_keys(vid_written, pid_written);
    b_.id_keys(vid_written, pid_written);
}

void PairedObservers::stage(const PortRecord& port, PortStage stage) {
    a_.stage(port, stage);
    b_.stage(port, stage);
}

void PairedObservers::outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                              const std::string& detail) {
    a_.outcome(port, uri, outcome, detail);
    b_.outcome(port, uri, outcome, detail);
}

void PairedObservers::verified(const PortRecord& port, const OpeningFacts& facts) {
    a_.verified(port, facts);
    b_.verified(port, facts);
}

void PairedObservers::error_logged(const std::string& line) {
    a_.error_logged(line);
    b_.error_logged(line);
}

void PairedObservers::found(const std::string& device_type, const FoundDevice& device) {
    a_.found(device_type, device);
    b_.found(device_type, device);
}

std::vector<std::string> find_volmi_ports(const std::string& device_type, SerialPorts& ports,
                                          PortSearchObserver* observer) {
    std::vector<std::string> uris;
    for (auto& device : find_volmi_devices(device_type, ports, observer))
        uris.push_back(std::move(device.uri));
    return uris;
}

namespace {

// What a search looks at before it opens anything: the type's config file,
// its ids, and the listed ports, of which those with the ids.
struct SearchPlan {
    std::string config_name;
    IniFile config;  // read once, for the ids and for every verification
    std::vector<PortRecord> listed;
    std::vector<PortRecord> matching;
};

std::optional<SearchPlan> plan_search(const std::string& device_type, SerialPorts& ports,
                                      PortSearchObserver* observer) {
    SearchPlan plan;
    plan.config_name = config_file_name(device_type);
    const std::string& config_name = plan.config_name;
    plan.config = read_ini_file_strict(config_name);
    // A file that gave both ids is there; only one without them is looked for.
    const bool has_ids = read_id(plan.config, "vid") && read_id(plan.config, "pid");
    if (!has_ids && config_file_missing(config_name)) {
        // A type without its file (a typo in launch.ini) has no ids, and no
        // ids would match the built-in ports: each would be opened, its modem
        // lines raised, for a verification that cannot pass without the file.
        // The first line is the one log readers look for.
        log_search_error(observer,
                         format_pattern("Failed to read 'vid' and 'pid' fields from %s", {config_name}));
        log_search_error(observer, format_pattern("Config file %s does not exist: no port is searched for %s",
                                                  {config_name, device_type}));
        if (observer) {
            observer->ids_read(config_name, std::nullopt, std::nullopt);
            for (const auto& port : sorted_listing(ports)) {
                observer->stage(port, PortStage::IdCheck);
                observer->outcome(port, "", PortOutcome::IdsDiffer, config_name + " does not exist");
            }
        }
        return std::nullopt;
    }
    const auto [vid, pid] = ids_of(plan.config, config_name, observer);
    if (observer) observer->ids_read(config_name, vid, pid);

    // The ids come first: opening a port raises DTR and RTS, which resets
    // many boards, so the ports of other devices are never opened.
    plan.listed = sorted_listing(ports);
    plan.matching = _filter_ports_by_vid_and_pid(plan.listed, vid, pid);
    return plan;
}

std::vector<FoundDevice> search_ports(const std::string& device_type, const SearchPlan& plan,
                                      SerialPorts& ports, PortSearchObserver* observer) {
    const std::string& config_name = plan.config_name;
    // The filter keeps the listing's order. Walking it beside the listing
    // tells the observer of each port in turn, its id check included.
    auto next_match = plan.matching.begin();
    std::vector<FoundDevice> found;
    bool library_checked = false;
    for (const auto& port : plan.listed) {
        if (observer) observer->stage(port, PortStage::IdCheck);
        if (next_match == plan.matching.end() || !same_port(*next_match, port)) {
            if (observer)
                observer->outcome(port, "", PortOutcome::IdsDiffer,
                                  port.ids_unreadable ? "its USB ids cannot be read" : "");
            continue;
        }
        ++next_match;
        if (!opens(ports, port, observer)) continue;
        if (observer) observer->stage(port, PortStage::Verification);
        const std::string uri = device_uri(port.device);
        if (!library_checked) {
            check_library_usable();
            library_checked = true;
        }
        OpeningFacts facts;
        const Verdict verdict =
            verify_port(uri, config_name, plan.config, observer, observer ? &facts : nullptr);
        if (verdict.outcome != PortOutcome::Rejected) {
            found.push_back({uri, verdict.device.serial_number, port.serial_number,
                             verdict.device.controller_name, verdict.device.firmware});
        }
        if (observer) {
            observer->verified(port, facts);
            observer->outcome(port, uri, verdict.outcome, verdict.detail);
            if (verdict.outcome != PortOutcome::Rejected) observer->found(device_type, found.back());
        }
    }
    return found;
}

}  // namespace

std::vector<FoundDevice> find_volmi_devices(const std::string& device_type, SerialPorts& ports,
                                            PortSearchObserver* observer) {
    // A library stuck in one call is not asked again: whatever ports there
    // are, the search could not tell what is on them.
    check_volmibase_answers();
    // Reading files and listing ports asks nothing of the device library.
    std::optional<SearchPlan> plan = plan_search(device_type, ports, observer);
    if (!plan) return {};
    // No port with the ids: nothing is opened and the library is not asked,
    // so no thread is needed to keep a deadline.
    if (plan->matching.empty()) return search_ports(device_type, *plan, ports, observer);
    // The openings and the library's calls on its call thread, one after the
    // other. Should one of them hang, the search fails here; the job keeps
    // its plan, and once that call returns, LibraryNotAnswering, never caught
    // on the way, takes it out without a look at ports or observer.
    return on_volmibase_thread([type = device_type, plan = std::move(*plan), &ports, observer] {
        return search_ports(type, plan, ports, observer);
    });
}

}  // namespace trelk
