/*
 * Turns the report model into text that can be printed whole or compared piece by piece.
 * render_text makes the pieces: port_line writes one line per port, device_block a block per
 * device, and script_block one for the script. write_text prints these pieces in order, while its
 * overload for a ListingReport needs port_line alone. port_line escapes each field itself, but the
 * two block functions return raw text, which render_text escapes before handing it on.
 */
#include "tools/report_text.hpp"

#include "common/text.hpp"
#include "safe_opener/safe_opener.hpp"

namespace trelk {
namespace {

// The result is unescaped, so a caller has to pass it through printable_lines. A device without a
// type gets no search lines, just its heading, that fact and its script entry.
std::string device_block(const Report& report, const DeviceReport& device) {
    std::string b = "Device " + std::to_string(device.position) +
                    (device.role.empty() ? "" : " (" + device.role + ")") + ": ";
    if (!device.type) {
        b += "no device type in launch.ini\n";
    } else {
        // Without its file the type has no ids at all, not ids none:none.
        b += "type " + *device.type + ", config file " + config_file_name(*device.type) +
             (device.watch.config_missing ? " (not in the lab folder)"
                                          : ", USB ids " + configured_ids_text(device.watch)) +
             "\n";
        for (const auto& line : device_notes(device)) b += "  note: " + line + "\n";
        for (const auto& port : device.watch.ports)
            b += "  " + port.record.device + ": " + verdict(port, device.watch).text + "\n";
        // An empty failure still counts as one, so the test is on the optional and not on its
        // text.
        if (device.failure)
            b += "  the search failed" +
                 (device.failure->empty() ? std::string(" without a message") : ": " + *device.failure) +
                 "\n";
        b += "  found:";
        if (device.found.empty()) b += " nothing";
        for (const auto& uri : device.found) b += " " + uri;
        b += "\n";
        for (const auto& line : device_reasons(device)) b += "  why: " + line + "\n";
        if (device.chosen) b += "  identity: " + whereabouts(report, device).text + "\n";
        const std::string apart = not_told_apart(device);
        if (!apart.empty()) b += "  note: " + apart + "\n";
    }
    return b + "  " + script_entry(report, device).text + "\n";
}

std::string script_block(const ScriptReport& script) {
    std::string b = "Launch script " + script.file + "\n";
    if (script.kept) return b + "  would be kept: " + script.reason + "\n";
    b += "  would not be kept: " + script.reason + "\n";
    // The user would choose in the window for nothing: say it before.
    if (!script.refusal.empty())
        b += "  warning: the launcher could not write a new one: " + script.refusal + "\n";
    // The order decides: Rewrite is told as a rewrite even with launch_ini_fault set, and with
    // another action a fault reads as writing nothing, not as asking.
    if (script.action == ScriptVerdict::Action::Rewrite) {
        b += "  the launcher would write it again without asking, with";
        for (const auto& url : script.rewrite_urls) b += " " + url;
        b += "; its log says why:\n";
    } else if (script.launch_ini_fault) {
        b += "  the launcher would write nothing until launch.ini is put right; its log says why:\n";
    } else {
        b += "  the launcher would ask for the ports; its log says why:\n";
    }
    for (const auto& line : script.log) b += "    " + line + "\n";
    return b;
}

// Prints the second of each pair as it stands, so the lines must come in escaped; only
// listing_error is escaped here. An empty list reads as none only without an error, because a
// failed listing does not show that no port exists.
void write_ports(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& ports,
                 const std::optional<std::string>& listing_error) {
    out << "Serial ports:\n";
    if (listing_error) out << "  cannot be listed: " << printable(*listing_error) << "\n";
    if (ports.empty() && !listing_error) out << "  none\n";
    for (const auto& port : ports) out << "  " << port.second << "\n";
}

}  // namespace

// Absent fields add nothing, and an empty stable name drops its brackets: /dev/ttyUSB0 with ids
// 2fe3:0100, product Pump and a good open test gives "/dev/ttyUSB0: 2fe3:0100, product Pump;
// opens".
std::string port_line(const ListedPort& port, bool with_open_test) {
    // What a device says is shown, never obeyed: the terminal takes no escape from it.
    const PortRecord& r = port.record;
    const std::string stable = stable_name(port);
    std::string line =
        printable(r.device) + (stable.empty() ? "" : " (" + printable(stable) + ")") + ": " + ids_text(r);
    if (r.manufacturer) line += ", manufacturer " + printable(*r.manufacturer);
    if (r.product) line += ", product " + printable(*r.product);
    if (r.serial_number) line += ", serial number " + printable(*r.serial_number);
    if (!with_open_test) return line;
    // An open error is looked at first, so it wins over open_tested; a port with neither is told
    // as not opened.
    if (port.open_error) return line + "; cannot be opened: " + printable(*port.open_error);
    return line + (port.open_tested ? "; opens" : "; not opened: no device of launch.ini has its ids");
}

ReportText render_text(const Report& report) {
    ReportText text;
    // The key is the raw device name, by which write_changes pairs the lines of two reports.
    for (const auto& port : report.ports) text.ports.emplace_back(port.record.device, port_line(port, true));
    // Names, serials and library messages run through every block: each is
    // shown escaped, with the blocks' own lines kept.
    for (const auto& device : report.devices)
        text.sections.emplace_back("device " + std::to_string(device.position),
                                   printable_lines(device_block(report, device)));
    text.sections.emplace_back("script", printable_lines(script_block(report.script)));
    return text;
}

void write_text(std::ostream& out, const Report& report) {
    const ReportText text = render_text(report);
    for (const auto& key : report.near_keys) out << key << "\n";
    if (!report.near_keys.empty()) out << "\n";
    if (report.script.launch_ini_fault)
        out << "launch.ini is read only in part: " << printable(*report.script.launch_ini_fault)
            << "; the entries from that line on are not used\n\n";
    write_ports(out, text.ports, report.listing_error);
    // Blocks end in their own newline, so the one before each leaves an empty line between them.
    for (const auto& section : text.sections) out << "\n" << section.second;
}

void write_text(std::ostream& out, const ListingReport& report) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& port : report.ports) lines.emplace_back(port.record.device, port_line(port, false));
    write_ports(out, lines, report.listing_error);
    out << "\nThe device library is missing: it was looked for as "
        << (report.library_file.empty() ? "(unknown)" : printable(report.library_file))
        << "; no device can be checked without it.\n";
}

}  // namespace trelk
