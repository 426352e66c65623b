#include "tools/port_report.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "launcher/command_file.hpp"
#include "launcher/launch_config.hpp"
#include "launcher/launch_sequence.hpp"
#include "main_window/search_reasons.hpp"
#include "volmibase/volmibase.hpp"

namespace trelk {
namespace {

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
};

class DeviceWatch : public PortSearchObserver {
public:
    bool ids_known = false;
    UsbId vid, pid;
    std::vector<SeenPort> ports;

    void ids_read(const std::string&, UsbId v, UsbId p) override {
        ids_known = true;
        vid = v;
        pid = p;
    }
    void stage(const PortRecord& port, PortStage stage) override {
        SeenPort& seen = find(port);
        if (stage == PortStage::OpenTest) seen.open_tested = true;
        if (stage == PortStage::Verification) seen.verified = true;
    }
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override {
        SeenPort& seen = find(port);
        if (outcome == PortOutcome::Refused) {
            seen.open_error = detail;
            return;
        }
        seen.outcome = outcome;
        seen.uri = uri;
        seen.detail = detail;
    }

private:
    SeenPort& find(const PortRecord& port) {
        for (auto& seen : ports)
            if (seen.record.device == port.device) return seen;
        ports.push_back(SeenPort{port, false, std::nullopt, false, std::nullopt, "", ""});
        return ports.back();
    }
};

// Tells one search to both the report's watch and the window's reasons.
class BothObservers : public PortSearchObserver {
public:
    BothObservers(PortSearchObserver& a, PortSearchObserver& b) : a_(a), b_(b) {}
    void ids_read(const std::string& config, UsbId vid, UsbId pid) override {
        a_.ids_read(config, vid, pid);
        b_.ids_read(config, vid, pid);
    }
    void stage(const PortRecord& port, PortStage stage) override {
        a_.stage(port, stage);
        b_.stage(port, stage);
    }
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override {
        a_.outcome(port, uri, outcome, detail);
        b_.outcome(port, uri, outcome, detail);
    }
    void error_logged(const std::string& line) override {
        a_.error_logged(line);
        b_.error_logged(line);
    }

private:
    PortSearchObserver& a_;
    PortSearchObserver& b_;
};

struct DeviceReport {
    std::int64_t position = 0;
    std::string role;  // device_arg_N
    std::optional<std::string> type;
    DeviceWatch watch;
    SearchReasons reasons;
    std::vector<std::string> found;
    std::optional<std::string> failure;
    std::exception_ptr error;
    bool complete() const { return type && !failure; }
};

struct ScriptReport {
    std::string file;
    bool kept = false;
    std::string reason;
    std::vector<std::string> urls;  // per device, when its command fits the template
    std::vector<std::string> log;   // what the launcher logs while it judges the script
};

// A port of the listing, once, with what the searches did with it.
struct ListedPort {
    PortRecord record;
    std::vector<std::string> by_id;
    bool open_tested = false;
    std::optional<std::string> open_error;
};

struct Report {
    std::vector<ListedPort> ports;
    std::optional<std::string> listing_error;
    std::vector<DeviceReport> devices;
    ScriptReport script;
};

ListedPort listed_port(SerialPorts& ports, const PortRecord& record) {
    ListedPort port{record, {}, false, std::nullopt};
    port.by_id = ports.by_id_names(record);
    return port;
}

// The name a technician finds the port by again after replugging.
std::string stable_name(const ListedPort& port) {
    if (!port.by_id.empty()) {
        std::string out;
        for (const auto& name : port.by_id) out += (out.empty() ? "" : ", ") + name;
        return out;
    }
    if (port.record.serial_number) return "serial number " + *port.record.serial_number;
    return "";
}

std::string ids_text(const PortRecord& port) {
    if (port.ids_unreadable) return "USB ids cannot be read";
    if (!port.vid && !port.pid) return "no USB ids";
    return usb_id_text(port.vid) + ":" + usb_id_text(port.pid);
}

std::string configured_ids_text(const DeviceWatch& watch) {
    if (!watch.ids_known) return "not read";
    return usb_id_text(watch.vid) + ":" + usb_id_text(watch.pid);
}

// What a device's search made of one port, as a code and in plain words.
std::pair<std::string, std::string> verdict(const SeenPort& port, const DeviceWatch& watch) {
    if (port.open_error) return {"cannot_be_opened", "cannot be opened: " + *port.open_error};
    if (port.outcome) switch (*port.outcome) {
            case PortOutcome::Refused: break;
            case PortOutcome::IdsDiffer:
                return {"ids_differ", "ids differ: the port has " + ids_text(port.record) +
                                          ", the config file asks for " + configured_ids_text(watch)};
            case PortOutcome::Rejected:
                return {"rejected", port.detail.empty()
                                        ? "rejected by the verified opening, which logged no message"
                                        : "rejected: " + port.detail};
            case PortOutcome::Accepted: return {"accepted", "accepted as " + port.uri};
            case PortOutcome::AcceptedWithWarning:
                return {"accepted_with_warning",
                        "accepted as " + port.uri + " with the firmware warning: " + port.detail};
        }
    if (port.verified) return {"search_failed_here", "the search failed while verifying this port"};
    return {"not_examined", "not examined: the search ended before"};
}

// The device name a URL of the script stands for, if it names a port.
std::optional<std::string> port_of_url(const std::string& url) {
    static const std::string linux_prefix = "com://";
    static const std::string windows_prefix = "com:\\\\.\\";
    if (url.rfind(windows_prefix, 0) == 0) return url.substr(windows_prefix.size());
    if (url.rfind(linux_prefix, 0) == 0) return url.substr(linux_prefix.size());
    return std::nullopt;
}

struct ScriptEntry {
    std::optional<std::string> url;
    std::string state;  // a code
    std::string text;
};

// What the script has for one device, and whether that port is there and accepted.
ScriptEntry script_entry(const Report& report, const DeviceReport& device) {
    const size_t at = static_cast<size_t>(device.position - 1);
    if (at >= report.script.urls.size()) return {std::nullopt, "no_url", "the script names no URL for it"};
    const std::string& url = report.script.urls[at];
    if (url == "virtual") return {url, "virtual", "the script has virtual: no port is needed"};
    if (url == "none") return {url, "none", "the script has none: the device is left out"};
    const std::string has = "the script has " + url;
    if (std::find(device.found.begin(), device.found.end(), url) != device.found.end())
        return {url, "accepted", has + ": that port is there and accepted"};
    const auto name = port_of_url(url);
    const bool there = name && std::any_of(report.ports.begin(), report.ports.end(),
                                           [&](const ListedPort& p) { return p.record.device == *name; });
    if (there) return {url, "not_accepted", has + ": that port is there but not accepted"};
    return {url, "absent", has + ": that port is not there"};
}

std::vector<std::string> device_reasons(const DeviceReport& device) {
    if (!device.type || !device.found.empty()) return {};
    std::vector<std::string> out;
    for (auto& line : device.reasons.lines(device.failure))
        if (!device.failure || line != *device.failure) out.push_back(line);
    return out;
}

std::vector<std::string> record_messages(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // "YYYY-MM-DD HH:MM:SS - LEVEL - message"; other lines continue a message.
        const bool stamped = line.size() > 22 && line.compare(19, 3, " - ") == 0;
        const size_t level_end = stamped ? line.find(" - ", 22) : std::string::npos;
        if (level_end != std::string::npos)
            out.push_back(line.substr(level_end + 3));
        else if (!out.empty())
            out.back() += "\n" + line;
        else
            out.push_back(line);
    }
    return out;
}

void write_fd(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
#endif
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs judge with the log also caught, so that its lines can be shown; they
// still reach the log as usual. The catch is an unnamed temporary file.
template <class Judge>
bool judge_with_log(std::vector<std::string>& lines, Judge judge) {
    std::FILE* caught = std::tmpfile();
    if (!caught) return judge();
#ifdef _WIN32
    const int old_fd = set_log_fd(_fileno(caught));
#else
    const int old_fd = set_log_fd(fileno(caught));
#endif
    bool result = false;
    std::exception_ptr failure;
    try {
        result = judge();
    } catch (...) {
        failure = std::current_exception();
    }
    set_log_fd(old_fd);
    std::string text;
    std::rewind(caught);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, caught)) > 0;) text.append(buffer, n);
    std::fclose(caught);
    write_fd(old_fd, text);
    lines = record_messages(text);
    if (failure) std::rethrow_exception(failure);
    return result;
}

ScriptReport judge_script(LaunchInfo info, const std::vector<DeviceReport>& devices) {
    ScriptReport script;
    script.file = get_command_file_name();
    info.command = get_command_from_file(script.file, info.pre_launch_command);
    // The searches already ran, once per device: the check hears their answers.
    size_t next = 0;
    const FindPortsFn replay = [&](const std::string&) {
        const DeviceReport& device = devices.at(next++);
        if (device.error) std::rethrow_exception(device.error);
        return device.found;
    };
    bool fits = false;
    script.kept = judge_with_log(script.log, [&] {
        fits = command_is_valid(info.command, info.template_);
        if (!fits) return false;
        info.device_urls = get_device_urls_from_command(info.command, info.template_);
        script.urls = info.device_urls;
        return check_device_urls(info, replay);
    });
    std::error_code ec;
    if (script.kept)
        script.reason = "its command fits the template and every device URL is found";
    else if (!std::filesystem::exists(script.file, ec))
        script.reason = "there is no " + script.file;
    else if (!fits)
        script.reason = "its command line does not fit the template of launch.ini";
    else
        script.reason = "a device URL in it is not found for its device";
    return script;
}

// The listing on its own, as a search would list it, opening nothing.
std::vector<ListedPort> plain_listing(SerialPorts& ports, std::optional<std::string>& error) {
    std::vector<ListedPort> out;
    try {
        for (const auto& record : sorted_listing(ports)) out.push_back(listed_port(ports, record));
    } catch (const std::exception& e) {
        error = e.what();
    }
    return out;
}

Report build_report(SerialPorts& ports) {
    Report report;
    const LaunchInfo info = get_launch_info_from_config();
    for (std::int64_t i = 0; i < info.num_devices; ++i) {
        report.devices.emplace_back();
        DeviceReport& device = report.devices.back();
        device.position = i + 1;
        const auto at = static_cast<size_t>(i);
        if (at < info.device_args.size()) device.role = info.device_args[at];
        // An empty type is no type.
        if (at >= info.device_types.size() || info.device_types[at].empty()) continue;
        device.type = info.device_types[at];
        BothObservers both(device.watch, device.reasons);
        try {
            device.found = find_volmi_ports(*device.type, ports, &both);
        } catch (const std::exception& e) {
            device.failure = e.what();
            device.error = std::current_exception();
        } catch (...) {
            device.failure = "";
            device.error = std::current_exception();
        }
    }
    // A search that got through saw the whole listing; what each port's open
    // test gave is gathered from every search.
    const DeviceReport* whole = nullptr;
    for (const auto& device : report.devices)
        if (device.complete()) {
            whole = &device;
            break;
        }
    if (whole) {
        for (const auto& seen : whole->watch.ports) report.ports.push_back(listed_port(ports, seen.record));
    } else {
        report.ports = plain_listing(ports, report.listing_error);
    }
    for (auto& port : report.ports)
        for (const auto& device : report.devices)
            for (const auto& seen : device.watch.ports) {
                if (seen.record.device != port.record.device || !seen.open_tested) continue;
                port.open_tested = true;
                if (seen.open_error && !port.open_error) port.open_error = seen.open_error;
            }
    report.script = judge_script(info, report.devices);
    return report;
}

std::string port_line(const ListedPort& port, bool with_open_test) {
    const PortRecord& r = port.record;
    const std::string stable = stable_name(port);
    std::string line = r.device + (stable.empty() ? "" : " (" + stable + ")") + ": " + ids_text(r);
    if (r.manufacturer) line += ", manufacturer " + *r.manufacturer;
    if (r.product) line += ", product " + *r.product;
    if (r.serial_number) line += ", serial number " + *r.serial_number;
    if (!with_open_test) return line;
    if (port.open_error) return line + "; cannot be opened: " + *port.open_error;
    return line + (port.open_tested ? "; opens" : "; not opened: no device of launch.ini has its ids");
}

// The report as text, cut in the pieces --watch compares: one line per port,
// then one block per device and one for the script.
struct ReportText {
    std::vector<std::pair<std::string, std::string>> ports;     // device name, line
    std::vector<std::pair<std::string, std::string>> sections;  // key, block
};

ReportText render_text(const Report& report) {
    ReportText text;
    for (const auto& port : report.ports) text.ports.emplace_back(port.record.device, port_line(port, true));
    for (const auto& device : report.devices) {
        std::string b = "Device " + std::to_string(device.position) +
                        (device.role.empty() ? "" : " (" + device.role + ")") + ": ";
        if (!device.type) {
            b += "no device type in launch.ini\n";
        } else {
            b += "type " + *device.type + ", config file " + *device.type + "_config.ini, USB ids " +
                 configured_ids_text(device.watch) + "\n";
            for (const auto& port : device.watch.ports)
                b += "  " + port.record.device + ": " + verdict(port, device.watch).second + "\n";
            if (device.failure)
                b += "  the search failed" +
                     (device.failure->empty() ? std::string(" without a message") : ": " + *device.failure) +
                     "\n";
            b += "  found:";
            if (device.found.empty()) b += " nothing";
            for (const auto& uri : device.found) b += " " + uri;
            b += "\n";
            for (const auto& line : device_reasons(device)) b += "  why: " + line + "\n";
        }
        b += "  " + script_entry(report, device).text + "\n";
        text.sections.emplace_back("device " + std::to_string(device.position), b);
    }
    const ScriptReport& script = report.script;
    std::string b = "Launch script " + script.file + "\n";
    if (script.kept) {
        b += "  would be kept: " + script.reason + "\n";
    } else {
        b += "  would not be kept: " + script.reason + "\n";
        b += "  the launcher would ask for the ports; its log says why:\n";
        for (const auto& line : script.log) b += "    " + line + "\n";
    }
    text.sections.emplace_back("script", b);
    return text;
}

void write_ports(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& ports,
                 const std::optional<std::string>& listing_error) {
    out << "Serial ports:\n";
    if (listing_error) out << "  cannot be listed: " << *listing_error << "\n";
    if (ports.empty() && !listing_error) out << "  none\n";
    for (const auto& port : ports) out << "  " << port.second << "\n";
}

void write_text(std::ostream& out, const Report& report) {
    const ReportText text = render_text(report);
    write_ports(out, text.ports, report.listing_error);
    for (const auto& section : text.sections) out << "\n" << section.second;
}

std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    char text[16] = "";
    if (const std::tm* local = std::localtime(&now)) std::strftime(text, sizeof text, "%H:%M:%S", local);
    return text;
}

// What differs between two reports: ports gone ("- ") and new or changed
// ("+ "), and each device or script block that reads differently, whole.
void write_changes(std::ostream& out, const ReportText& before, const ReportText& after) {
    std::string changes;
    auto line_of = [](const std::vector<std::pair<std::string, std::string>>& lines,
                      const std::string& key) -> const std::string* {
        for (const auto& line : lines)
            if (line.first == key) return &line.second;
        return nullptr;
    };
    for (const auto& port : before.ports) {
        const std::string* now = line_of(after.ports, port.first);
        if (!now || *now != port.second) changes += "- " + port.second + "\n";
    }
    for (const auto& port : after.ports) {
        const std::string* then = line_of(before.ports, port.first);
        if (!then || *then != port.second) changes += "+ " + port.second + "\n";
    }
    for (const auto& section : after.sections) {
        const std::string* then = line_of(before.sections, section.first);
        if (!then || *then != section.second) changes += section.second;
    }
    if (changes.empty()) return;
    out << "\nChanged at " << clock_text() << ":\n" << changes << std::flush;
}

std::string json(const std::string& text) {
    // Text that is not UTF-8 (a device name, say) is read as Latin-1.
    return json_string(is_valid_utf8(text) ? text : latin1_to_utf8(text));
}

std::string json(const std::optional<std::string>& text) { return text ? json(*text) : "null"; }

std::string json_id(const UsbId& id) { return id ? json(usb_id_text(id)) : "null"; }

std::string json_bool(bool value) { return value ? "true" : "false"; }

template <class T, class Render>
std::string json_list(const std::vector<T>& items, Render render) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + render(items[i]);
    return out + "]";
}

std::string json_texts(const std::vector<std::string>& items) {
    return json_list(items, [](const std::string& item) { return json(item); });
}

std::string json_ports(const std::vector<ListedPort>& ports) {
    return json_list(ports, [](const ListedPort& port) {
        const PortRecord& r = port.record;
        const std::string stable = stable_name(port);
        return "{\"device\": " + json(r.device) +
               ", \"stable_name\": " + (stable.empty() ? std::string("null") : json(stable)) +
               ", \"by_id\": " + json_texts(port.by_id) + ", \"vid\": " + json_id(r.vid) +
               ", \"pid\": " + json_id(r.pid) + ", \"ids_unreadable\": " + json_bool(r.ids_unreadable) +
               ", \"manufacturer\": " + json(r.manufacturer) + ", \"product\": " + json(r.product) +
               ", \"serial_number\": " + json(r.serial_number) +
               ", \"open_tested\": " + json_bool(port.open_tested) +
               ", \"opens\": " + json_bool(port.open_tested && !port.open_error) +
               ", \"error\": " + json(port.open_error) + "}";
    });
}

std::string json_report(const Report& report, int status) {
    std::string text = "{\"ports\": " + json_ports(report.ports);
    text += ", \"listing_error\": " + json(report.listing_error);
    text +=
        ", \"devices\": " + json_list(report.devices, [&](const DeviceReport& device) {
            const ScriptEntry entry = script_entry(report, device);
            std::string d =
                "{\"position\": " + std::to_string(device.position) +
                ", \"role\": " + (device.role.empty() ? std::string("null") : json(device.role)) +
                ", \"type\": " + json(device.type) + ", \"config_file\": " +
                json(device.type ? std::optional<std::string>(*device.type + "_config.ini") : std::nullopt) +
                ", \"vid\": " + json_id(device.watch.vid) + ", \"pid\": " + json_id(device.watch.pid) +
                ", \"ports\": ";
            d += json_list(device.watch.ports, [&](const SeenPort& port) {
                const auto [code, words] = verdict(port, device.watch);
                return "{\"device\": " + json(port.record.device) +
                       ", \"uri\": " + (port.uri.empty() ? std::string("null") : json(port.uri)) +
                       ", \"verdict\": " + json(code) +
                       ", \"message\": " + json(port.detail.empty() ? port.open_error : port.detail) +
                       ", \"text\": " + json(words) + "}";
            });
            d += ", \"found\": " + json_texts(device.found);
            d += ", \"failure\": " + json(device.failure);
            d += ", \"reasons\": " + json_texts(device_reasons(device));
            d += ", \"script_url\": " + json(entry.url) + ", \"script_state\": " + json(entry.state) +
                 ", \"script_text\": " + json(entry.text) + "}";
            return d;
        });
    const ScriptReport& script = report.script;
    text += ", \"script\": {\"file\": " + json(script.file) + ", \"kept\": " + json_bool(script.kept) +
            ", \"reason\": " + json(script.reason) + ", \"urls\": " + json_texts(script.urls) +
            ", \"log\": " + json_texts(script.log) + "}";
    text += ", \"exit_status\": " + std::to_string(status) + "}\n";
    return text;
}

std::string library_file_text() {
    try {
        return path_to_utf8(data_directory() / volmibase_library_file(system_name(), pointer_width()));
    } catch (const std::exception&) {
        return "";
    }
}

// Without the device library no device can be checked, but the ports can
// still be listed, which is most of what tells a technician what is plugged in.
int report_without_library(SerialPorts& ports, std::ostream& out, const std::string& error, bool as_json) {
    std::optional<std::string> listing_error;
    const std::vector<ListedPort> listed = plain_listing(ports, listing_error);
    const std::string file = library_file_text();
    if (as_json) {
        out << "{\"ports\": " << json_ports(listed) << ", \"listing_error\": " << json(listing_error)
            << ", \"library\": {\"loaded\": false, \"file\": " << (file.empty() ? "null" : json(file))
            << ", \"error\": " << json(error) << "}, \"exit_status\": 2}\n";
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& port : listed) lines.emplace_back(port.record.device, port_line(port, false));
    write_ports(out, lines, listing_error);
    out << "\nThe device library is missing: it was looked for as " << (file.empty() ? "(unknown)" : file)
        << "; no device can be checked without it.\n";
    return 2;
}

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Waits about a second between two listings; false once Ctrl-C was pressed
// or the time given to --watch is over.
class WatchClock {
public:
    explicit WatchClock(std::optional<double> seconds) {
        if (seconds)
            deadline_ = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(*seconds));
        g_interrupted = 0;
        old_ = std::signal(SIGINT, on_interrupt);
    }
    ~WatchClock() { std::signal(SIGINT, old_ == SIG_ERR ? SIG_DFL : old_); }
    bool wait() {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!g_interrupted) {
            const auto now = std::chrono::steady_clock::now();
            if (deadline_ && now >= *deadline_) return false;
            if (now >= next) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    void (*old_)(int) = SIG_DFL;
};

// What --watch compares between two polls: the listing as the system gives it.
std::string listing_key(SerialPorts& ports) {
    std::string key;
    for (const auto& record : sorted_listing(ports)) {
        key += record.device + "\t" + usb_id_text(record.vid) + ":" + usb_id_text(record.pid) +
               (record.ids_unreadable ? "?" : "") + "\t" + record.serial_number.value_or("") + "\t" +
               record.product.value_or("");
        for (const auto& name : ports.by_id_names(record)) key += "\t" + name;
        key += "\n";
    }
    return key;
}

int status_of(const Report& report) { return report.script.kept ? 0 : 1; }

}  // namespace

std::string ports_usage() {
    return "Usage: trelk-ports [--json] [--watch[=SECONDS]]\n"
           "Run in a lab folder: lists every serial port the system lists, with its stable name, then, for\n"
           "each device of launch.ini, its role, what the launcher makes of each port, what the launch\n"
           "script has for it and whether that port is there and accepted, and whether the existing\n"
           "launch script would be kept. Writes no file and opens no window; the launcher's log goes to\n"
           "standard error.\n"
           "\n"
           "  --json             the same as one JSON document\n"
           "  --watch[=SECONDS]  then look at the ports about once a second and, whenever one appears\n"
           "                     or goes, tell what changed; until Ctrl-C, or for SECONDS\n"
           "  --help             this text\n"
           "  --version          the version\n"
           "\n"
           "Exit status: 0 the script would be kept, 1 the launcher would ask for the ports,\n"
           "2 a usage or configuration error, or no device library.\n";
}

int ports_tool(const std::vector<std::string>& args, SerialPorts& ports, std::ostream& out, std::ostream& err,
               const std::function<void()>& load_library, const std::function<bool()>& wait_for_next) {
    bool as_json = false;
    bool watch = false;
    std::optional<double> watch_seconds;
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
            as_json = true;
            continue;
        }
        if (arg == "--watch") {
            watch = true;
            continue;
        }
        if (arg.rfind("--watch=", 0) == 0) {
            const std::string value = arg.substr(8);
            char* end = nullptr;
            const double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(seconds > 0)) {
                err << "trelk-ports: --watch wants a number of seconds above 0, not " << value << "\n";
                return 2;
            }
            watch = true;
            watch_seconds = seconds;
            continue;
        }
        err << "trelk-ports: unknown argument " << arg << "\n" << ports_usage();
        return 2;
    }
    try {
        load_library();
    } catch (const std::exception& e) {
        err << "trelk-ports: Cannot load the device library: " << e.what() << "\n";
        return report_without_library(ports, out, e.what(), as_json);
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file("launch.ini", ec)) {
        err << "trelk-ports: no launch.ini in " << path_to_utf8(std::filesystem::current_path(ec))
            << "; run trelk-ports in the lab folder\n";
        return 2;
    }
    setup_log();
    auto report_now = [&](Report& report) {
        try {
            report = build_report(ports);
            return true;
        } catch (const std::exception& e) {
            err << "trelk-ports: " << (dynamic_cast<const ConfigFailure*>(&e) ? "Configuration error: " : "")
                << e.what() << "\n";
            return false;
        }
    };
    std::string key;
    if (watch) {
        try {
            key = listing_key(ports);
        } catch (const std::exception&) {
            // The report tells why the listing failed.
        }
    }
    Report report;
    if (!report_now(report)) return 2;
    int status = status_of(report);
    if (as_json)
        out << json_report(report, status) << std::flush;
    else
        write_text(out, report);
    if (!watch) return status;

    std::optional<WatchClock> clock;
    if (!wait_for_next) clock.emplace(watch_seconds);
    ReportText shown = render_text(report);
    while (wait_for_next ? wait_for_next() : clock->wait()) {
        std::string now;
        try {
            now = listing_key(ports);
        } catch (const std::exception& e) {
            now = std::string("cannot be listed: ") + e.what();
        }
        if (now == key) continue;
        key = now;
        Report next;
        if (!report_now(next)) continue;
        status = status_of(next);
        if (as_json) {
            out << json_report(next, status) << std::flush;
            continue;
        }
        const ReportText text = render_text(next);
        write_changes(out, shown, text);
        shown = text;
    }
    return status;
}

}  // namespace trelk
