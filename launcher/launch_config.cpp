#include "launcher/launch_config.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/failures.hpp"
#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/log.hpp"

namespace trelk {
namespace {

const char* const kSection = "Commands";

// The value of device_timeout, or a warning and the default; the default
// without a word when the key is not there.
std::chrono::milliseconds device_timeout_of(const IniFile& ini, bool quiet) {
    if (!ini.has_section(kSection) || !ini.has_option(kSection, "device_timeout"))
        return kDefaultCallDeadline;
    // Both name the file and the line: the failure's own text does.
    std::string why;
    try {
        const std::string value = ini.value(kSection, "device_timeout");
        if (auto timeout = parse_device_timeout(value)) {
            if (*timeout <= kMaxDeviceTimeout) return *timeout;
            // A hung device holds the lab as long as this: it may not be days.
            if (!quiet)
                log_warning(
                    "device_timeout in launch.ini is %s s, longer than a lab can wait for one call; %s is "
                    "used",
                    value, seconds_text(kMaxDeviceTimeout));
            return kMaxDeviceTimeout;
        }
        why = ini.place(kSection, "device_timeout") +
              ": device_timeout is not a positive number of seconds: " + value;
    } catch (const ConfigFailure& e) {
        why = e.what();
    }
    if (!quiet) log_warning("%s; the default, %s, is used", why, seconds_text(kDefaultCallDeadline));
    return kDefaultCallDeadline;
}

// On, off, or a warning and off: a lab that meant "on" hears why it is asked.
bool switch_value(const IniFile& ini, const char* section, const char* key) {
    if (!ini.has_section(section) || !ini.has_option(section, key)) return false;
    std::string value;
    try {
        value = ini.value(section, key);
    } catch (const ConfigFailure& e) {
        log_warning("%s; %s is off", e.what(), key);
        return false;
    }
    std::string lower;
    for (char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const char* on : {"1", "yes", "true", "on"})
        if (lower == on) return true;
    for (const char* off : {"0", "no", "false", "off"})
        if (lower == off) return false;
    log_warning("%s: %s is %s, which is neither on (1, yes, true, on) nor off (0, no, false, off); it is off",
                ini.place(section, key), key, "'" + value + "'");
    return false;
}

// A launch.ini that reads as empty may be one that could not be read at all.
std::string no_section_said() {
    const std::string reason = unreadable_reason("launch.ini");
    return reason.empty() ? "launch.ini has no [Commands] section" : "launch.ini cannot be read: " + reason;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_device_timeout(std::string_view text) {
    // Far beyond any limit a caller sets, and far within what the sums hold.
    constexpr std::int64_t kMaxSeconds = 1000000000000;
    std::int64_t whole = 0, thousandths = 0;
    int decimals = 0;
    bool dot = false, digits = false, finer = false;
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        digits = true;
        const int d = c - '0';
        if (!dot)
            whole = std::min(whole * 10 + d, kMaxSeconds);
        else if (decimals < 3)
            thousandths = thousandths * 10 + d, ++decimals;
        else if (d != 0)
            finer = true;
    }
    if (!digits) return std::nullopt;
    for (; decimals < 3; ++decimals) thousandths *= 10;
    const std::int64_t ms = std::min(whole * 1000 + thousandths + (finer ? 1 : 0), kMaxSeconds * 1000);
    if (ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds device_timeout_of_launch_ini() {
    try {
        return device_timeout_of(read_ini_file("launch.ini"), true);
    } catch (...) {
        return kDefaultCallDeadline;
    }
}

std::chrono::milliseconds device_timeout_of_launch_ini(const IniFile& launch_ini) {
    try {
        return device_timeout_of(launch_ini, true);
    } catch (...) {
        return kDefaultCallDeadline;
    }
}

std::optional<IniFile> read_launch_ini() {
    try {
        return read_ini_file("launch.ini");
    } catch (...) {
        return std::nullopt;
    }
}

LaunchInfo get_launch_info_from_config(std::vector<std::string>* warnings, const IniFile* launch_ini) {
    log_info("Get launch info");

    std::optional<IniFile> read_here;
    if (!launch_ini) read_here = read_ini_file("launch.ini");
    const IniFile& ini = launch_ini ? *launch_ini : *read_here;
    if (ini.error()) {
        log_warning("Failed to read file launch.ini");
        // The fixed line does not say where, and the run goes on with only
        // part of the file: say which line stopped it and why.
        // A file the system failed to read has no line to point at.
        const bool unread = ini.error()->rfind("launch.ini cannot be read: ", 0) == 0;
        const std::string where = *ini.error() + (unread ? "; nothing of it is used"
                                                         : "; the entries from that line on are not used");
        log_message(LogLevel::Warning, where);
        if (warnings) warnings->push_back(where);
    }
    // Each of these reads as a launch with no devices: the window would open
    // empty without saying why. (A file read only in part has said why.)
    std::string missing;
    std::error_code ec;
    // Only a regular file read gives a section: then the name needs no look.
    const auto kind = ini.has_section(kSection) ? std::filesystem::file_type::regular
                                                : std::filesystem::status("launch.ini", ec).type();
    if (kind == std::filesystem::file_type::not_found)
        missing =
            "no launch.ini in " + std::filesystem::current_path(ec).u8string() + ": run it in the lab folder";
    else if (kind == std::filesystem::file_type::none)
        missing = "launch.ini cannot be read: " + ec.message();
    else if (kind == std::filesystem::file_type::directory)
        missing = "launch.ini is a folder";
    else if (kind != std::filesystem::file_type::regular)
        missing = "launch.ini is not a regular file";
    else if (!ini.error() && !ini.has_section(kSection))
        missing = no_section_said();
    else if (!ini.error() && !ini.has_option(kSection, "num_devices"))
        missing = "launch.ini has no num_devices in its [Commands] section";
    if (!missing.empty()) {
        log_message(LogLevel::Warning, missing);
        if (warnings) warnings->push_back(missing);
    }

    LaunchInfo info;
    info.read_fault = ini.error();
    // Not found, a folder, a FIFO...; a name whose look failed is a reading's fault.
    if (kind != std::filesystem::file_type::regular && kind != std::filesystem::file_type::none)
        info.no_file = missing;
    std::string& tmpl = info.template_;
    if (auto v = ini.value(kSection, "launch_command", ""); !v.empty()) tmpl = v;
    if (auto v = ini.value(kSection, "launch_file", ""); !v.empty()) {
        if (!tmpl.empty()) tmpl += ' ';
        tmpl += v;
    }

    info.num_devices = ini.int_value(kSection, "num_devices", 0);
    if (info.num_devices > kMaxDevices)
        throw ValueFailure(ini.place(kSection, "num_devices") + ": num_devices is " +
                           std::to_string(info.num_devices) + "; at most " + std::to_string(kMaxDevices) +
                           " devices are supported");

    for (std::int64_t n = 1; n <= info.num_devices; ++n) {
        const std::string number = std::to_string(n);
        auto arg = ini.value(kSection, "device_arg_" + number, "");
        if (!arg.empty()) tmpl += ' ' + arg;
        info.device_args.push_back(arg);
        tmpl += " {device_url_" + number + "}";
        info.device_types.push_back(ini.value(kSection, "device_type_" + number, ""));
    }
    if (auto v = ini.value(kSection, "additional_args", ""); !v.empty()) tmpl += ' ' + v;
    log_info("Command template: %s", tmpl);

    info.pre_launch_command = ini.value(kSection, "pre_launch_command", "");
    info.device_timeout = device_timeout_of(ini, false);
    info.follow_moved_devices = switch_value(ini, kSection, "follow_moved_devices");
    return info;
}

}  // namespace trelk
