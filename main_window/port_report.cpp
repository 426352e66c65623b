/*
 * Runs the port search of each device configured in launch.ini, judges from the answers whether
 * the existing launch script would be kept, and prints the result as text or JSON. An observer
 * handed to each search notes what becomes of every port it is told of, so a search that throws
 * still leaves its partial findings. The searches run first, in position order, and the script
 * check then replays their stored answers in place of new searches. The complete report is built
 * before any of it is written, and its script verdict decides between exit status 0 and 1.
 */
#include "main_window/port_report.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/failures.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "launcher/command_file.hpp"
#include "launcher/launch_config.hpp"
#include "launcher/launch_sequence.hpp"
#include "main_window/port_search.hpp"

#ifndef TRELK_VERSION
// Used when the build defines no version; --version then prints "unknown".
#define TRELK_VERSION "unknown"
#endif

namespace trelk {
namespace {

// One port as one device's search saw it.
struct SeenPort {
    PortRecord record;
    std::optional<std::string> open_error;
    bool id_checked = false;
    // Set when the verifying stage begins, not when it succeeds: verified without an outcome means
    // the search ended during that stage.
    bool verified = false;
    // Does not hold Refused: a refusal is stored in open_error and leaves this unset.
    std::optional<PortOutcome> outcome;
    std::string uri;
    // The message that came with the outcome: why the port was rejected, or the firmware warning.
    // It may be empty.
    std::string detail;
};

// Collects one search's callbacks in ports, one entry per device name in the order reported. Use a
// fresh watch for each search, since entries and flags are not reset.
class DeviceWatch : public PortSearchObserver {
public:
    // Stays false when the search ends before reporting the configured ids, which tells "not read"
    // apart from ids that were read.
    bool ids_known = false;
    UsbId vid, pid;
    bool any_id_check = false;
    std::vector<SeenPort> ports;

    void ids_read(const std::string&, UsbId v, UsbId p) override {
        ids_known = true;
        vid = v;
        pid = p;
    }
    void stage(const PortRecord& port, PortStage stage) override {
        // The open test is a port's first stage, so it creates the entry; the later stages and the
        // outcome update that entry.
        if (stage == PortStage::OpenTest) {
            ports.push_back(SeenPort{port, std::nullopt, false, false, std::nullopt, "", ""});
            return;
        }
        SeenPort& seen = find(port);
        if (stage == PortStage::IdCheck) {
            seen.id_checked = true;
            any_id_check = true;
        } else {
            seen.verified = true;
        }
    }
    void outcome(const PortRecord& port, const std::string& uri, PortOutcome outcome,
                 const std::string& detail) override {
        SeenPort& seen = find(port);
        // Returning here keeps outcome unset, so a refused port is described through open_error
        // alone.
        if (outcome == PortOutcome::Refused) {
            seen.open_error = detail;
            return;
        }
        seen.outcome = outcome;
        seen.uri = uri;
        seen.detail = detail;
    }

private:
    // Matches on the device name alone and appends an entry when there is none, so the caller gets
    // one in either case. The reference is good until ports next grows; do not keep it from one
    // callback to the next.
    SeenPort& find(const PortRecord& port) {
        for (auto& seen : ports)
            if (seen.record.device == port.device) return seen;
        ports.push_back(SeenPort{port, std::nullopt, false, false, std::nullopt, "", ""});
        return ports.back();
    }
};

struct DeviceReport {
    // Counted from 1, as shown to the user; the device's index in Report::devices is one less.
    std::int64_t position = 0;
    // None when launch.ini names fewer types than devices; no search is made for such a position.
    std::optional<std::string> type;
    DeviceWatch watch;
    std::vector<std::string> found;
    // None when no search failed; an empty string means it failed with an exception that carries
    // no message.
    std::optional<std::string> failure;
    // The exception behind failure, kept whole so that the script check can be given the same one.
    std::exception_ptr error;
    // The open test ran over the whole listing, so watch.ports is the listing.
    bool listed() const { return (type && !failure) || watch.any_id_check; }
};

struct ScriptReport {
    std::string file;
    bool kept = false;
    std::string reason;
    std::vector<std::string> log;  // what the launcher logs while it judges the script
};

struct Report {
    std::vector<SeenPort> ports;
    // Set when the separate listing throws, which is tried when no device's search got through the
    // listing. Ports seen before the throw are still in ports.
    std::optional<std::string> listing_error;
    std::vector<DeviceReport> devices;
    ScriptReport script;
};

std::string ids_text(const PortRecord& port) {
    // Tested first, so that ids which could not be read are not reported as a port without ids.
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
    // The order matters: a refusal has no outcome, so it must be handled before the later tests,
    // which would call the port not examined.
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
    // Reached without an outcome: verifying had begun, so the search broke off at this port. A
    // port that had not got that far falls to the last line.
    if (port.verified) return {"search_failed_here", "the search failed while verifying this port"};
    return {"not_examined", "not examined: the search ended before"};
}

std::vector<std::string> record_messages(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // Steps past the newline, or past the end of the text when the last line has none, which
        // ends the loop.
        pos = end + 1;
        // "YYYY-MM-DD HH:MM:SS - LEVEL - message"; other lines continue a message.
        const bool stamped = line.size() > 22 && line.compare(19, 3, " - ") == 0;
        // The time stamp fills 19 characters and " - " three more, so the level starts at 22. For
        // ERROR the next separator is at 27 and the message starts at 30. Taking the first
        // separator after the level leaves a " - " inside the message alone.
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

// Loops because one write may take fewer bytes than asked.
void write_fd(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        const int n = _write(fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
#endif
        // Must come before the addition: a negative result cast to size_t would throw done far
        // off, and a zero would loop without end. The rest of the bytes is dropped without a
        // report.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs judge with the log also caught, so that its lines can be shown; they
// still reach the log as usual. The catch is an unnamed temporary file.
template <class Judge>
bool judge_with_log(std::vector<std::string>& lines, Judge judge) {
    std::FILE* caught = std::tmpfile();
    // Without a temporary file the judgement still runs and logs as usual, but lines is left as it
    // was.
    if (!caught) return judge();
#ifdef _WIN32
    const int old_fd = set_log_fd(_fileno(caught));
#else
    const int old_fd = set_log_fd(fileno(caught));
#endif
    bool result = false;
    // A throw from judge is held back so that the log is restored, the file closed and the lines
    // handed over first; it is rethrown at the end.
    std::exception_ptr failure;
    try {
        result = judge();
    } catch (...) {
        failure = std::current_exception();
    }
    // Must precede fclose, or the log would go on writing to a closed descriptor.
    set_log_fd(old_fd);
    std::string text;
    // The log wrote through the descriptor, which shares its position with the stream, so reading
    // has to go back to the start.
    std::rewind(caught);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, caught)) > 0;) text.append(buffer, n);
    std::fclose(caught);
    // Passes the caught bytes on unchanged, so they reach the real log in one go once judge has
    // ended.
    write_fd(old_fd, text);
    lines = record_messages(text);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Takes info by value because the script's command and URLs are filled into it; the caller's copy
// stays as launch.ini gave it.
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
    // Set inside the judgement because its false result alone does not tell a command that misses
    // the template from a URL that is not found.
    bool fits = false;
    script.kept = judge_with_log(script.log, [&] {
        fits = command_is_valid(info.command, info.template_);
        if (!fits) return false;
        info.device_urls = get_device_urls_from_command(info.command, info.template_);
        return check_device_urls(info, replay);
    });
    // Keeps exists() from throwing; an error while looking counts as no script.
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

Report build_report(SerialPorts& ports) {
    Report report;
    const LaunchInfo info = get_launch_info_from_config();
    for (std::int64_t i = 0; i < info.num_devices; ++i) {
        report.devices.emplace_back();
        DeviceReport& device = report.devices.back();
        device.position = i + 1;
        // The typeless entry stays in the list, so that index and position keep matching when the
        // answers are replayed.
        if (static_cast<size_t>(i) >= info.device_types.size()) continue;
        device.type = info.device_types[static_cast<size_t>(i)];
        try {
            // The watch is filled in place, so what it saw before a throw stays in the report. A
            // failure is stored and the next device is still searched.
            device.found = find_volmi_ports(*device.type, ports, &device.watch);
        } catch (const std::exception& e) {
            device.failure = e.what();
            device.error = std::current_exception();
        } catch (...) {
            device.failure = "";
            device.error = std::current_exception();
        }
    }
    bool listed = false;
    for (const auto& device : report.devices) {
        if (!device.listed()) continue;
        // The first complete listing serves for the whole report; later devices' listings are not
        // merged in.
        report.ports = device.watch.ports;
        listed = true;
        break;
    }
    if (!listed) {
        // No device's search got through the listing: list the ports the way
        // the search does, on their own.
        DeviceWatch watch;
        try {
            _get_active_serial_ports(ports, &watch);
        } catch (const std::exception& e) {
            report.listing_error = e.what();
        }
        report.ports = watch.ports;
    }
    // Comes last because it replays the answers gathered above.
    report.script = judge_script(info, report.devices);
    return report;
}

void write_text(std::ostream& out, const Report& report) {
    out << "Serial ports:\n";
    if (report.listing_error) out << "  cannot be listed: " << *report.listing_error << "\n";
    // "none" is printed for a listing that succeeded and was empty, not for one that failed.
    if (report.ports.empty() && !report.listing_error) out << "  none\n";
    for (const auto& port : report.ports) {
        const PortRecord& r = port.record;
        out << "  " << r.device << ": " << ids_text(r);
        if (r.manufacturer) out << ", manufacturer " << *r.manufacturer;
        if (r.product) out << ", product " << *r.product;
        if (r.serial_number) out << ", serial number " << *r.serial_number;
        out << "; " << (port.open_error ? "cannot be opened: " + *port.open_error : "opens") << "\n";
    }
    for (const auto& device : report.devices) {
        out << "\nDevice " << device.position << ": ";
        if (!device.type) {
            out << "no device type in launch.ini\n";
            continue;
        }
        out << "type " << *device.type << ", config file " << *device.type << "_config.ini, USB ids "
            << configured_ids_text(device.watch) << "\n";
        for (const auto& port : device.watch.ports)
            out << "  " << port.record.device << ": " << verdict(port, device.watch).second << "\n";
        if (device.failure)
            out << "  the search failed"
                << (device.failure->empty() ? " without a message" : ": " + *device.failure) << "\n";
        out << "  found:";
        if (device.found.empty()) out << " nothing";
        for (const auto& uri : device.found) out << " " << uri;
        out << "\n";
    }
    const ScriptReport& script = report.script;
    out << "\nLaunch script " << script.file << "\n";
    if (script.kept) {
        out << "  would be kept: " << script.reason << "\n";
        // The log is printed for a script that would not be kept; the JSON form carries it in both
        // cases.
        return;
    }
    out << "  would not be kept: " << script.reason << "\n";
    out << "  the launcher would ask for the ports; its log says why:\n";
    for (const auto& line : script.log) out << "    " << line << "\n";
}

std::string json(const std::string& text) {
    // Text that is not UTF-8 (a device name, say) is read as Latin-1.
    return json_string(is_valid_utf8(text) ? text : latin1_to_utf8(text));
}

// A missing value becomes null, which keeps it distinct from an empty string.
std::string json(const std::optional<std::string>& text) { return text ? json(*text) : "null"; }

std::string json_id(const UsbId& id) { return id ? json(usb_id_text(id)) : "null"; }

// render must return finished JSON, since nothing is escaped here. Items a and b give [a, b], and
// an empty list gives [].
template <class T, class Render>
std::string json_list(const std::vector<T>& items, Render render) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + render(items[i]);
    return out + "]";
}

void write_json(std::ostream& out, const Report& report, int status) {
    std::string text = "{\"ports\": ";
    text += json_list(report.ports, [](const SeenPort& port) {
        const PortRecord& r = port.record;
        return "{\"device\": " + json(r.device) + ", \"vid\": " + json_id(r.vid) +
               ", \"pid\": " + json_id(r.pid) +
               ", \"ids_unreadable\": " + (r.ids_unreadable ? "true" : "false") +
               ", \"manufacturer\": " + json(r.manufacturer) + ", \"product\": " + json(r.product) +
               ", \"serial_number\": " + json(r.serial_number) +
               ", \"opens\": " + (port.open_error ? "false" : "true") +
               ", \"error\": " + json(port.open_error) + "}";
    });
    text += ", \"listing_error\": " + json(report.listing_error);
    text +=
        ", \"devices\": " + json_list(report.devices, [](const DeviceReport& device) {
            std::string d =
                "{\"position\": " + std::to_string(device.position) + ", \"type\": " + json(device.type) +
                ", \"config_file\": " +
                json(device.type ? std::optional<std::string>(*device.type + "_config.ini") : std::nullopt) +
                ", \"vid\": " + json_id(device.watch.vid) + ", \"pid\": " + json_id(device.watch.pid) +
                ", \"ports\": ";
            d += json_list(device.watch.ports, [&](const SeenPort& port) {
                const auto [code, words] = verdict(port, device.watch);
                // uri is null until an outcome brings one. A refused port has its message in
                // open_error, so message falls back to that when detail is empty, and is null when
                // neither is there.
                return "{\"device\": " + json(port.record.device) +
                       ", \"uri\": " + (port.uri.empty() ? std::string("null") : json(port.uri)) +
                       ", \"verdict\": " + json(code) +
                       ", \"message\": " + json(port.detail.empty() ? port.open_error : port.detail) +
                       ", \"text\": " + json(words) + "}";
            });
            // The lambda is needed because json is overloaded and its bare name would not tell the
            // template which one to take.
            d += ", \"found\": " + json_list(device.found, [](const std::string& uri) { return json(uri); });
            // null means no failure; an empty string means a failure without a message.
            d += ", \"failure\": " + json(device.failure) + "}";
            return d;
        });
    const ScriptReport& script = report.script;
    text += ", \"script\": {\"file\": " + json(script.file) +
            ", \"kept\": " + (script.kept ? "true" : "false") + ", \"reason\": " + json(script.reason) +
            ", \"log\": " + json_list(script.log, [](const std::string& line) { return json(line); }) + "}";
    text += ", \"exit_status\": " + std::to_string(status) + "}\n";
    out << text;
}

}  // namespace

std::string ports_usage() {
    return "Usage: trelk-ports [--json]\n"
           "Run in a lab folder: lists every serial port the system lists, then, for each device of\n"
           "launch.ini, what the launcher makes of each port, and whether the existing launch script\n"
           "would be kept. Writes no file and opens no window; the launcher's log goes to standard error.\n"
           "\n"
           "  --json     the same as one JSON document\n"
           "  --help     this text\n"
           "  --version  the version\n"
           "\n"
           "Exit status: 0 the script would be kept, 1 the launcher would ask for the ports,\n"
           "2 a usage or configuration error.\n";
}

// args must not include the program name, which would be refused as unknown. Arguments act from
// left to right: --json --help prints the help, while an unknown one before --help returns 2.
int ports_tool(const std::vector<std::string>& args, SerialPorts& ports, std::ostream& out, std::ostream& err,
               const std::function<void()>& load_library) {
    bool as_json = false;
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
        err << "trelk-ports: unknown argument " << arg << "\n" << ports_usage();
        return 2;
    }
    // Loaded after the arguments are read, so --help and --version work without the device library
    // or a lab folder.
    try {
        load_library();
    } catch (const std::exception& e) {
        err << "trelk-ports: Cannot load the device library: " << e.what() << "\n";
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file("launch.ini", ec)) {
        err << "trelk-ports: no launch.ini in " << std::filesystem::current_path(ec).string()
            << "; run trelk-ports in the lab folder\n";
        return 2;
    }
    // Set up before the searches, which may log, and before the script check redirects the log.
    setup_log();
    Report report;
    try {
        // A failed device search is recorded in the report and does not end up here; an unreadable
        // configuration does, and returns 2 with nothing written to out.
        report = build_report(ports);
    } catch (const std::exception& e) {
        // The pointer form of dynamic_cast gives null for other exceptions, which are then printed
        // without the prefix.
        err << "trelk-ports: " << (dynamic_cast<const ConfigFailure*>(&e) ? "Configuration error: " : "")
            << e.what() << "\n";
        return 2;
    }
    const int status = report.script.kept ? 0 : 1;
    if (as_json)
        write_json(out, report, status);
    else
        write_text(out, report);
    return status;
}

}  // namespace trelk
