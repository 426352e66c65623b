/*
 * Turns a finished report into one JSON document, written front to back through a JsonWriter. One
 * entry point takes a full report with devices and script, the other a run whose library did not
 * load, and they share the port list. The write_ functions each put one value where the caller has
 * just written a key or opened an array. Verdicts, script states and whereabouts are asked from
 * the report model while writing, as the report does not store them. Absent facts mostly become
 * null; in a few places the key itself is left out.
 */
#include "tools/report_json.hpp"

#include "common/json.hpp"
#include "safe_opener/safe_opener.hpp"

namespace trelk {
namespace {

// An empty text stands for none.
std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::optional<std::string> id_text(const UsbId& id) {
    return id ? std::optional<std::string>(usb_id_text(id)) : std::nullopt;
}

// Both documents get their writer here, so bytes that are not UTF-8 are treated alike in them.
JsonWriter writer() { return JsonWriter(JsonWriter::NotUtf8::AsLatin1); }

void write_ports(JsonWriter& json, const std::vector<ListedPort>& ports) {
    json.begin_array();
    for (const auto& port : ports) {
        const PortRecord& r = port.record;
        json.begin_object();
        json.key("device").string(r.device);
        json.key("stable_name").string_or_null(unless_empty(stable_name(port)));
        json.key("by_id").strings(port.by_id);
        json.key("vid").string_or_null(id_text(r.vid));
        json.key("pid").string_or_null(id_text(r.pid));
        json.key("ids_unreadable").boolean(r.ids_unreadable);
        json.key("manufacturer").string_or_null(r.manufacturer);
        json.key("product").string_or_null(r.product);
        json.key("serial_number").string_or_null(r.serial_number);
        json.key("open_tested").boolean(port.open_tested);
        // False has two meanings, which open_tested tells apart: with open_tested false nothing
        // was tried, with it true the test failed and error holds the reason.
        json.key("opens").boolean(port.open_tested && !port.open_error);
        json.key("error").string_or_null(port.open_error);
        json.end_object();
    }
    json.end_array();
}

void write_seen_port(JsonWriter& json, const SeenPort& port, const DeviceWatch& watch) {
    // The verdict also depends on the device, so the same port can be accepted under one device
    // and differ in its ids under another.
    const Verdict said = verdict(port, watch);
    json.begin_object();
    json.key("device").string(port.record.device);
    json.key("uri").string_or_null(unless_empty(port.uri));
    json.key("verdict").string(said.code);
    // The verified opening's message, or else the system's reason it would not open.
    json.key("message").string_or_null(port.detail.empty() ? port.open_error : port.detail);
    json.key("text").string(said.text);
    // What the message means: what was expected, what was found, where to change it.
    json.key("reason").string_or_null(unless_empty(port_reason(port)));
    json.end_object();
}

void write_device(JsonWriter& json, const Report& report, const DeviceReport& device) {
    const ScriptEntry entry = script_entry(report, device);
    json.begin_object();
    // Counted from 1; script_entry subtracts the 1 to find the device's URL.
    json.key("position").number(device.position);
    json.key("role").string_or_null(unless_empty(device.role));
    json.key("type").string_or_null(device.type);
    json.key("config_file")
        .string_or_null(device.type ? config_file_name(*device.type) : std::optional<std::string>());
    json.key("vid").string_or_null(id_text(device.watch.vid));
    json.key("pid").string_or_null(id_text(device.watch.pid));
    json.key("ports").begin_array();
    for (const auto& port : device.watch.ports) write_seen_port(json, port, device.watch);
    json.end_array();
    json.key("found").strings(device.found);
    // What tells each found device from others of its type.
    json.key("found_identities").begin_array();
    for (const auto& found : device.found_devices) {
        json.begin_object();
        json.key("uri").string(found.uri);
        json.key("identity").string_or_null(unless_empty(device_identity(found)));
        json.end_object();
    }
    json.end_array();
    // The key is written before the branch, so each branch must write one value, the object or
    // null. As whereabouts is called just for a chosen device, its code none does not occur here.
    json.key("chosen");
    if (device.chosen) {
        const Whereabouts w = whereabouts(report, device);
        json.begin_object();
        json.key("url").string(w.chosen_url);
        json.key("identity").string_or_null(unless_empty(w.identity));
        // Null unless exactly one found device has the remembered identity.
        json.key("now").string_or_null(w.now);
        json.key("whereabouts").string(w.code);
        json.key("text").string(w.text);
        json.end_object();
    } else {
        json.null();
    }
    json.key("not_told_apart").string_or_null(unless_empty(not_told_apart(device)));
    json.key("failure").string_or_null(device.failure);
    // Notes can stand beside found devices, while reasons are empty as soon as one was found.
    json.key("notes").strings(device_notes(device));
    json.key("reasons").strings(device_reasons(device));
    json.key("script_url").string_or_null(entry.url);
    // One of no_url, virtual, none, accepted, absent or not_accepted; script_text is the sentence
    // for people.
    json.key("script_state").string(entry.state);
    json.key("script_text").string(entry.text);
    json.end_object();
}

void write_script(JsonWriter& json, const ScriptReport& script) {
    json.begin_object();
    json.key("file").string(script.file);
    json.key("kept").boolean(script.kept);
    json.key("reason").string(script.reason);
    // Empty when the script does not fit the template; the devices then have the script_state
    // no_url.
    json.key("urls").strings(script.urls);
    // Only where there is something to say, so that the report of every
    // other lab stays as it was.
    if (script.action == ScriptVerdict::Action::Rewrite)
        json.key("rewrite_urls").strings(script.rewrite_urls);
    json.key("log").strings(script.log);
    // Null when the script is kept, as no refusal is asked for then, and also when there is none.
    json.key("refusal").string_or_null(unless_empty(script.refusal));
    json.end_object();
}

}  // namespace

// status is written as given and not worked out here, so the caller must pass the one that belongs
// to this report.
std::string json_report(const Report& report, int status) {
    JsonWriter json = writer();
    json.begin_object();
    write_ports(json.key("ports"), report.ports);
    json.key("listing_error").string_or_null(report.listing_error);
    json.key("devices").begin_array();
    for (const auto& device : report.devices) write_device(json, report, device);
    json.end_array();
    write_script(json.key("script"), report.script);
    // Unlike listing_error, which is null when there is none, this key is left out when there is
    // no fault.
    if (report.script.launch_ini_fault) json.key("launch_ini_fault").string(*report.script.launch_ini_fault);
    json.key("exit_status").number(status);
    json.end_object();
    return json.text() + "\n";
}

// There is no devices or script key here, and loaded is a constant false. The ports come from a
// plain listing, so open_tested is false for them.
std::string json_report(const ListingReport& report, int status) {
    JsonWriter json = writer();
    json.begin_object();
    write_ports(json.key("ports"), report.ports);
    json.key("listing_error").string_or_null(report.listing_error);
    json.key("library").begin_object();
    json.key("loaded").boolean(false);
    json.key("file").string_or_null(unless_empty(report.library_file));
    json.key("error").string(report.library_error);
    json.end_object();
    json.key("exit_status").number(status);
    json.end_object();
    return json.text() + "\n";
}

}  // namespace trelk
